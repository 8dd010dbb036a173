// Runs the page's browser tests against Debian's chromium, or skips them when it is not installed.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM } from './browser.js';

if (!existsSync(CHROMIUM)) {
  console.log(
    `Skipping the page's browser tests: ${CHROMIUM} is absent ` +
      '(apt-get install --no-install-recommends chromium).',
  );
  process.exit(0);
}

const here = dirname(fileURLToPath(import.meta.url));
const vitest = join(here, '..', 'node_modules', 'vitest', 'vitest.mjs');
const result = spawnSync(
  process.execPath,
  [vitest, 'run', '--config', join(here, 'vitest.config.js'), ...process.argv.slice(2)],
  { stdio: 'inherit', cwd: join(here, '..') },
);
process.exit(result.status ?? 1);
