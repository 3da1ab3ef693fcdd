// The offline web app's updates: in online mode the service origin's worker "/apps/sw.js"
// (of the versioned copy when the page came from one) is registered for "/apps/"; when a new
// worker takes over, the page reloads, or offers "BIJWERKEN" while the user is busy.

const VERSIONED = /\/apps\/code\/([0-9a-f]{16})\//;

// The worker's address for a page at `pathname`.
export function workerUrl(pathname) {
  const versioned = VERSIONED.exec(pathname);
  return versioned ? `/apps/sw.js?code=${versioned[1]}` : '/apps/sw.js';
}

// `busy()` tells whether the user is in the middle of something; `offer(text, button, act)`
// shows the update notice; `reload()` reloads the page. Resolves with the registration, or
// null where there is nothing to register.
export async function manageAppUpdates({
  busy,
  serviceWorker = globalThis.navigator?.serviceWorker,
  location = globalThis.location,
  offer,
  reload = () => location.reload(),
}) {
  if (!serviceWorker || !location.pathname.startsWith('/apps/')) {
    return null;
  }
  const hadController = Boolean(serviceWorker.controller);
  serviceWorker.addEventListener('controllerchange', () => {
    if (!hadController) {
      return; // The first worker of this page: nothing changed under it.
    }
    if (busy()) {
      offer('Nieuwe appversie klaar.', 'BIJWERKEN', reload);
    } else {
      reload();
    }
  });
  try {
    return await serviceWorker.register(workerUrl(location.pathname), { scope: '/apps/' });
  } catch {
    return null; // Without the worker the app still runs; it only does not work offline.
  }
}
