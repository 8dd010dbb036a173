import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { AT_MAIN, callsOf, launchBrowser, openPage, style } from './browser.js';

// 9:00 in the browser's time zone, America/New_York.
const NINE = new Date('2026-12-14T14:00:00Z');
const REFUSED =
  'Login failed (401 Unauthorized): Invalid email or password. Please check your credentials.';
const POLLS = new Set([
  'get_work_session',
  'get_tracking_status',
  'get_current_app',
  'get_recent_sessions',
]);

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const text = (page, selector) => page.locator(selector).first().textContent();
// The page's clock may stand still, so waits run on the test's side.
// The page's own requests: only the files of its build, from its own origin.
async function expectOnlyOwnFiles(page, requests) {
  const origin = inject('origin');
  const files = inject('pageFiles');
  const paths = requests.map((url) => new URL(url).pathname);
  expect(paths).toEqual(
    expect.arrayContaining(['/assets/index-wefnDetD.js', '/assets/index-IvRRKHiL.css']),
  );
  for (const url of requests) {
    const { origin: from, pathname } = new URL(url);
    expect(from, url).toBe(origin);
    expect(files.concat('/'), url).toContain(pathname);
  }
  expect(paths).not.toContain('/pelorin-mark.svg');
  expect(await page.evaluate(() => window.__forbidden)).toEqual([]);
  expect(
    await page.evaluate(async () => ({
      local: localStorage.length,
      session: sessionStorage.length,
      cookie: document.cookie,
      databases: (await indexedDB.databases()).length,
      caches: (await caches.keys()).length,
      workers: (await navigator.serviceWorker.getRegistrations()).length,
    })),
  ).toEqual({ local: 0, session: 0, cookie: '', databases: 0, caches: 0, workers: 0 });
}

describe('first run in the browser', () => {
  it('signs in, accepts the consent, grants the permission, clocks in and out, signs out', async () => {
    const { page, requests, errors } = await openPage(browser.context, inject('origin'), {
      at: NINE,
    });
    const signIn = page.getByRole('button', { name: 'Sign In' });
    const email = page.locator('#email');
    const password = page.locator('#password');

    // Sign-in form, the e-mail field focused.
    await signIn.waitFor();
    expect(await text(page, '.login-header h1')).toBe('Pelorin Agent');
    expect(await page.evaluate(() => document.activeElement.id)).toBe('email');

    // The browser's own form check holds back every incomplete form.
    const validity = (locator) =>
      locator.evaluate((input) => ({
        valueMissing: input.validity.valueMissing,
        typeMismatch: input.validity.typeMismatch,
        message: input.validationMessage !== '',
      }));
    await signIn.click();
    expect(await validity(email)).toEqual({
      valueMissing: true,
      typeMismatch: false,
      message: true,
    });
    await email.fill('ann.example.com');
    await password.fill('secret');
    await signIn.click();
    expect(await validity(email)).toEqual({
      valueMissing: false,
      typeMismatch: true,
      message: true,
    });
    await email.fill('ann@example.com');
    await password.fill('');
    await signIn.click();
    expect(await validity(password)).toEqual({
      valueMissing: true,
      typeMismatch: false,
      message: true,
    });

    // A wrong password: the core's text in the error box. Its one sign-in call, answered, shows
    // that none of the incomplete forms above made one.
    await password.fill('wrong');
    await signIn.click();
    await page.locator('.error-message').waitFor();
    expect(await text(page, '.error-message')).toBe(REFUSED);
    expect((await callsOf(page)).filter((call) => call.cmd === 'login')).toHaveLength(1);
    expect(await signIn.isEnabled()).toBe(true);

    // Busy while the core answers.
    await page.evaluate(() => window.__core.hold('login'));
    await password.fill('secret');
    await signIn.click();
    const busy = page.getByRole('button', { name: 'Signing in...' });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await style(busy, 'backgroundColor')).toBe('rgb(134, 134, 139)');
    expect(await style(busy, 'cursor')).toBe('not-allowed');
    expect(await page.locator('.error-message').count()).toBe(0);
    await page.evaluate(() => window.__core.release('login'));

    // The consent wizard, four steps.
    await page.getByText('Step 1 of 4').waitFor();
    expect(await text(page, '.consent-header h1')).toBe('Privacy & Data Collection Consent');
    for (const [number, title] of [
      [1, 'Welcome to Pelorin Agent'],
      [2, 'What We Track'],
      [3, 'Privacy Controls'],
    ]) {
      expect(await text(page, '.consent-content h2')).toBe(title);
      expect(await page.locator('.progress-fill').getAttribute('style')).toBe(
        `width: ${number * 25}%;`,
      );
      await page.getByRole('button', { name: 'Next' }).click();
      await page.getByText(`Step ${number + 1} of 4`).waitFor();
    }
    expect(await text(page, '.consent-content h2')).toBe('Data Usage & Security');
    expect(await page.locator('.consent-footer').isVisible()).toBe(true);
    await page.getByRole('button', { name: 'Accept & Continue' }).click();

    // The permission set-up; the stub grants the permission on request.
    const enable = page.getByRole('button', { name: 'Enable Work Tracking' });
    await enable.waitFor();
    expect(await text(page, '.permissions-header h1')).toBe('🔐 Final Setup Step');
    await enable.click();
    await page.locator('.requesting-permissions').waitFor();
    await page.clock.runFor(2000);
    await page.clock.runFor(1000);

    // The main view, not clocked in.
    const clockIn = page.getByRole('button', { name: 'Clock In' });
    await clockIn.waitFor();
    expect(await text(page, '.user-email')).toBe('ann@example.com');
    expect(await text(page, '.pelorin-date')).toBe('Mon, Dec 14, 2026');
    expect(await text(page, '.timer-display')).toBe('09:00');
    expect(await text(page, '.timer-subtitle')).toBe('Ready to start tracking');
    expect(await text(page, '.recent-placeholder')).toBe('No recent sessions to display');

    // Clocked in: the timer runs.
    await clockIn.click();
    const clockOut = page.getByRole('button', { name: 'Clock Out' });
    await clockOut.waitFor();
    expect(await text(page, '.timer-subtitle')).toBe('Started at 9:00 AM');
    expect(await text(page, '.timer-display')).toBe('00:00:00 h');
    await page.clock.runFor(65000);
    expect(await text(page, '.timer-display')).toBe('00:01:05 h');
    expect(await page.locator('.activity-value').allTextContents()).toEqual(['Terminal', 'Active']);

    // Clocked out: the session is listed.
    await clockOut.click();
    await clockIn.waitFor();
    await page.locator('.recent-session-item').waitFor();
    expect(await page.locator('.session-values span').allTextContents()).toEqual([
      '9:00 AM',
      '9:01 AM',
      '00:01:05 h',
    ]);

    // Signed out: the sign-in form again, empty.
    await page.getByRole('button', { name: 'Logout' }).click();
    await signIn.waitFor();
    expect(await email.inputValue()).toBe('');
    expect(await password.inputValue()).toBe('');

    const calls = await callsOf(page);
    expect(calls.map((call) => call.cmd).filter((cmd) => !POLLS.has(cmd))).toEqual([
      'get_auth_status',
      'get_consent_status',
      'login',
      'login',
      'start_background_services',
      'get_auth_status',
      'get_consent_status',
      'accept_consent',
      'get_auth_status',
      'get_consent_status',
      'get_permissions_status',
      'request_permissions',
      'get_permissions_status',
      'clock_in',
      'clock_out',
      'logout',
      'get_auth_status',
      'get_consent_status',
    ]);
    const args = (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    expect(args('login')).toEqual([
      {
        request: { email: 'ann@example.com', password: 'wrong', server_url: inject('backendUrl') },
      },
      {
        request: { email: 'ann@example.com', password: 'secret', server_url: inject('backendUrl') },
      },
    ]);
    expect(args('accept_consent')).toEqual([{ version: '1.0.0' }]);
    for (const cmd of ['get_auth_status', 'start_background_services', 'clock_in', 'logout']) {
      expect(
        args(cmd).every((value) => JSON.stringify(value) === '{}'),
        cmd,
      ).toBe(true);
    }

    await expectOnlyOwnFiles(page, requests);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a later start with everything in place goes straight to the main view', async () => {
    const { page, requests, errors } = await openPage(browser.context, inject('origin'), {
      core: AT_MAIN,
    });
    await page.getByRole('button', { name: 'Clock In' }).waitFor();
    expect((await callsOf(page)).map((call) => call.cmd).slice(0, 3)).toEqual([
      'get_auth_status',
      'get_consent_status',
      'get_permissions_status',
    ]);
    await expectOnlyOwnFiles(page, requests);
    expect(errors).toEqual([]);
    await page.close();
  });

  // The first status answer held: the view cannot know yet whether the user is clocked in.
  it.each([
    [
      'answers clocked in',
      { clockedIn: true, startedAt: NINE.toISOString() },
      ['Clock Out', 'clock_out', 'Clock In'],
    ],
    [
      'fails',
      { failing: { get_work_session: 'Not authenticated' } },
      ['Clock In', 'clock_in', 'Clock Out'],
    ],
  ])('a click before the first refresh %s starts nothing', async (_, core, [label, cmd, then]) => {
    const { page, errors } = await openPage(browser.context, inject('origin'), {
      core: { ...AT_MAIN, held: ['get_work_session'], ...core },
      at: NINE,
    });
    const clockIn = page.getByRole('button', { name: 'Clock In' });
    await clockIn.waitFor();
    expect(await text(page, '.timer-display')).toBe('09:00');
    expect(await text(page, '.timer-subtitle')).toBe('Ready to start tracking');
    expect(await clockIn.isDisabled()).toBe(true);
    // As a user would: the pointer on the button and a press.
    const box = await clockIn.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    expect(await text(page, '.clock-button')).toBe('Clock In');

    await page.evaluate(() => window.__core.release('get_work_session'));
    const button = page.getByRole('button', { name: label });
    await expect.poll(() => button.isEnabled()).toBe(true);
    await button.click();
    await page.getByRole('button', { name: then }).waitFor();
    // Only the click after the answer reached the core.
    const calls = (await callsOf(page)).map((call) => call.cmd);
    expect(calls.filter((name) => name.startsWith('clock_'))).toEqual([cmd]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a clock-out the backend did not get shows clocked out while the backend holds the day open', async () => {
    const open = { id: 's1', date: 'Mon Dec 14 2026', started_at: NINE.toISOString(), ended_at: null };
    const { page, errors } = await openPage(browser.context, inject('origin'), {
      core: {
        ...AT_MAIN,
        clockedIn: true,
        startedAt: NINE.toISOString(),
        sessions: [{ ...open, duration: 0 }],
        backendAway: true,
      },
      at: NINE,
    });
    const clockOut = page.getByRole('button', { name: 'Clock Out' });
    await clockOut.waitFor();
    await clockOut.click();
    await page.locator('.pelorin-error').waitFor();
    expect(await text(page, '.pelorin-error')).toBe('Network error: Connection refused');
    // At once, not at the next refresh: the page's clock stands still.
    const clockIn = page.getByRole('button', { name: 'Clock In' });
    await clockIn.waitFor();
    await expect.poll(() => clockIn.isEnabled()).toBe(true);
    expect(await text(page, '.timer-subtitle')).toBe('Ready to start tracking');
    expect(await page.locator('.pelorin-activity').count()).toBe(0);
    // The backend's list still has the day open; the view goes by the core.
    expect(await text(page, '.session-values span:nth-child(2)')).toBe('---');
    await page.clock.runFor(10000);
    expect(await text(page, '.clock-button')).toBe('Clock In');
    expect(await page.evaluate(() => window.__core.clockOutQueued)).toBe(true);

    // While it cannot be sent, a clock-in fails and the view stays clocked out.
    await clockIn.click();
    await expect.poll(() => clockIn.isEnabled()).toBe(true);
    expect(await text(page, '.pelorin-error')).toBe('Network error: Connection refused');
    expect(await text(page, '.clock-button')).toBe('Clock In');
    // Back: the clock-in goes out after it.
    await page.evaluate(() => {
      window.__core.backendAway = false;
    });
    await clockIn.click();
    await page.getByRole('button', { name: 'Clock Out' }).waitFor();
    expect(await page.locator('.pelorin-error').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('the watch on network and storage would see a use of either', async () => {
    const { page } = await openPage(browser.context, inject('origin'));
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    const uses = await page.evaluate(async () => {
      localStorage.setItem('k', 'v');
      document.cookie = 'k=v';
      await fetch('/index.html');
      return window.__forbidden;
    });
    expect(uses).toEqual(['Storage.setItem', 'document.cookie', 'fetch']);
    await page.close();
  });
});
