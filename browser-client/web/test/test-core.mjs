// The WebAssembly show core the build made, for the tests that run the library on it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const coreDir =
  process.env.MORVEL_BROWSER_CORE_DIR ??
  join(fileURLToPath(new URL('.', import.meta.url)), '../../../build/browser-client/core/wasm');

export async function loadTestCore() {
  const { loadBrowserCore } = await import(
    pathToFileURL(join(coreDir, 'morvel_browser_core.js')).href
  );
  return loadBrowserCore({
    wasmBinary: readFileSync(join(coreDir, 'morvel_browser_core_wasm.wasm')),
  });
}
