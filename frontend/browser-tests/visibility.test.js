import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { AT_MAIN, callsOf, launchBrowser, openPage } from './browser.js';

// 9:00 in the browser's time zone, America/New_York.
const NINE = new Date('2026-12-14T14:00:00Z');
const REFRESH = [
  'get_work_session',
  'get_tracking_status',
  'get_current_app',
  'get_recent_sessions',
];

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

// What the native window's web view does when the window is hidden or shown again. Headless
// Chromium keeps every page visible, so the document's own answers are replaced.
const turn = (page, hidden) =>
  page.evaluate((value) => {
    for (const [name, answer] of [
      ['hidden', value],
      ['visibilityState', value ? 'hidden' : 'visible'],
    ])
      Object.defineProperty(document, name, { configurable: true, get: () => answer });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

const commands = async (page) => (await callsOf(page)).map((call) => call.cmd);
const timer = (page) => page.locator('.timer-display').textContent();

describe('the main view in the browser', () => {
  it('hidden: no calls; shown: a refresh at once, then the periods again', async () => {
    const { page, errors } = await openPage(browser.context, inject('origin'), {
      core: { ...AT_MAIN, clockedIn: true, startedAt: NINE.toISOString() },
      at: NINE,
    });
    await page.getByRole('button', { name: 'Clock Out' }).waitFor();
    await page.clock.runFor(5000);
    expect(await timer(page)).toBe('00:00:05 h');
    expect(await commands(page)).toContain('get_current_app');

    await turn(page, true);
    const before = (await commands(page)).length;
    await page.clock.runFor(10 * 60 * 1000);
    expect((await commands(page)).slice(before)).toEqual([]);
    expect(await timer(page)).toBe('00:00:05 h');

    await turn(page, false);
    await expect.poll(async () => (await commands(page)).slice(before)).toEqual(REFRESH);
    expect(await timer(page)).toBe('00:10:05 h');
    await page.clock.runFor(2999);
    expect((await commands(page)).slice(before + 4)).toEqual([]);
    await page.clock.runFor(1);
    await expect.poll(async () => (await commands(page)).slice(before + 4)).toEqual([
      'get_current_app',
    ]);
    await page.clock.runFor(7000);
    await expect
      .poll(async () => (await commands(page)).slice(before + 5))
      .toEqual(['get_current_app', 'get_current_app', ...REFRESH]);
    expect(await timer(page)).toBe('00:10:15 h');
    expect(errors).toEqual([]);
    await page.close();
  });
});
