// The tests' stand-in of the service's host: the program the other tests run
// (MORVEL_ONLINE_STAND_IN), on 127.0.0.1 in a folder of its own, ended with the test.
// Resolves with its answer file ({port, ca_file, code, band_password, ...}).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const standInProgram = process.env.MORVEL_ONLINE_STAND_IN;

export async function startStandIn(t, options = []) {
  const folder = mkdtempSync(join(tmpdir(), 'browser-stand-in-'));
  const answerFile = join(folder, 'answer.json');
  // A process group of its own, ended whole after the test.
  const child = spawn(standInProgram, [answerFile, folder, ...options], {
    stdio: 'ignore',
    detached: true,
  });
  const killGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // Gone already.
    }
  };
  const onExit = () => killGroup('SIGKILL');
  process.once('exit', onExit);
  t.after(async () => {
    process.removeListener('exit', onExit);
    const ended = new Promise((resolve) =>
      child.exitCode !== null || child.signalCode !== null
        ? resolve()
        : child.once('exit', resolve),
    );
    killGroup('SIGTERM');
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5000))]);
    killGroup('SIGKILL');
    rmSync(folder, { recursive: true, force: true });
  });
  for (let i = 0; i < 200 && !existsSync(answerFile); i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return JSON.parse(readFileSync(answerFile, 'utf8'));
}
