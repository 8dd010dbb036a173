// Debian's chromium, driven by playwright-core: no browser is downloaded.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installGuards, installStubCore } from './stub-core.js';

export const CHROMIUM = '/usr/bin/chromium';

// The shell's bridge script, which the shell runs in a script world of its own.
const BRIDGE = readFileSync(new URL('../shell/bridge.js', import.meta.url), 'utf8');

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The window's size at start.
export const WINDOW = { width: 420, height: 520 };

// A stub core whose page goes straight to the main view: signed in, the consent accepted and the
// permission granted.
export const AT_MAIN = { signedIn: true, email: 'ann@example.com', consent: true, granted: true };

// A browser with a fresh profile of its own; `close` removes the profile too.
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'pelorin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: WINDOW,
    locale: 'en-US',
    timezoneId: 'America/New_York',
  });
  // Well inside the test's own time-out, so a wait that fails says what it waited for.
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A tab on the page with the stub core in the given state; records every request the tab makes.
// With `at`, the page's clock stands still at that time until the test moves it on.
export async function openPage(context, origin, { core = {}, at } = {}) {
  const page = await context.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(installGuards);
  await page.addInitScript(installStubCore, core);
  // Chromium has no script worlds for a page's own use: the bridge script takes the stub core's
  // handler and then the handler is hidden from the page, as the shell's world keeps it.
  await page.addInitScript({ content: BRIDGE });
  await page.addInitScript(() => delete window.webkit);
  if (at) {
    await page.clock.install({ time: new Date(at.getTime() - 1000) });
    await page.clock.pauseAt(at);
  }
  await page.goto(`${origin}/`);
  return { page, requests, errors };
}

// The commands the page has called, with their arguments, in order.
export const callsOf = (page) => page.evaluate(() => window.__core.calls);

export const style = (locator, property) =>
  locator.evaluate((element, name) => getComputedStyle(element)[name], property);
