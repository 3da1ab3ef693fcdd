// Served beside the page's sign-in (onboarding-ui.js) among the files a band device hands to
// the browser client. Neither the desktop page nor the client runs it: the reading of scanned
// codes lives in the client's own qr-scan.js, and the sign-in reads nothing from a camera.
// It installs nothing.
