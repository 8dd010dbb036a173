// Builds the page once, as the program's build does, and serves the output on loopback.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const FRONTEND = fileURLToPath(new URL('..', import.meta.url));

// The policy the shell serves the page with, from the same file.
export const POLICY = readFileSync(
  join(FRONTEND, 'shell', 'content-security-policy'),
  'utf8',
).trim();

// Never contacted: the stub bridge answers every command. It only has to reach the page intact.
export const BACKEND_URL = 'http://127.0.0.1:9';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

export default async function setup({ provide }) {
  const dist = mkdtempSync(join(tmpdir(), 'pelorin-page-'));
  // The test runner's NODE_ENV would give React's development build.
  const { NODE_ENV, ...env } = process.env;
  const build = spawnSync(
    'npm',
    ['run', 'build', '--', '--outDir', dist, '--emptyOutDir', '--logLevel', 'warn'],
    { cwd: FRONTEND, env: { ...env, PELORIN_BACKEND_URL: BACKEND_URL }, stdio: 'inherit' },
  );
  if (build.status !== 0) throw new Error(`npm run build failed (${build.status})`);

  const files = new Map(
    filesUnder(dist).map((path) => [`/${relative(dist, path).split(sep).join('/')}`, path]),
  );
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    const file = files.get(path === '/' ? '/index.html' : path);
    if (request.method !== 'GET' || !file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': POLICY,
    });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  provide('origin', `http://127.0.0.1:${server.address().port}`);
  provide('backendUrl', BACKEND_URL);
  provide('pageFiles', [...files.keys()].sort());
  provide('policy', POLICY);

  return async () => {
    await new Promise((resolve) => server.close(resolve));
    rmSync(dist, { recursive: true, force: true });
  };
}
