// A browser's side of the bridge's signatures, on Node's Web Crypto (the interface a browser
// offers): ECDSA P-256 with SHA-256, signatures as fixed-width r‖s, public keys as raw
// uncompressed points, everything carried as standard base64.
//
//   node webcrypto.mjs keypair                      -> {"public_key", "private_jwk"}
//   node webcrypto.mjs sign <jwk base64> <message base64>      -> signature
//   node webcrypto.mjs verify <key base64> <message base64> <signature base64> -> valid|invalid
const { subtle } = globalThis.crypto;
const algorithm = { name: 'ECDSA', namedCurve: 'P-256' };
const signing = { name: 'ECDSA', hash: 'SHA-256' };
const bytes = (text) => Buffer.from(text, 'base64');
const [command, ...args] = process.argv.slice(2);

if (command === 'keypair') {
  const pair = await subtle.generateKey(algorithm, true, ['sign', 'verify']);
  const raw = await subtle.exportKey('raw', pair.publicKey);
  const jwk = await subtle.exportKey('jwk', pair.privateKey);
  process.stdout.write(
    JSON.stringify({
      public_key: Buffer.from(raw).toString('base64'),
      private_jwk: Buffer.from(JSON.stringify(jwk)).toString('base64'),
    }),
  );
} else if (command === 'sign') {
  const jwk = JSON.parse(bytes(args[0]).toString());
  const key = await subtle.importKey('jwk', jwk, algorithm, false, ['sign']);
  const signature = await subtle.sign(signing, key, bytes(args[1]));
  process.stdout.write(Buffer.from(signature).toString('base64'));
} else if (command === 'verify') {
  const key = await subtle.importKey('raw', bytes(args[0]), algorithm, false, ['verify']);
  const valid = await subtle.verify(signing, key, bytes(args[2]), bytes(args[1]));
  process.stdout.write(valid ? 'valid' : 'invalid');
} else {
  process.stderr.write(`unknown command ${command}\n`);
  process.exit(2);
}
