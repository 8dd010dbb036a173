import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { violations } from './axe.js';
import { AT_MAIN, launchBrowser, openPage } from './browser.js';

// 9:00 in the browser's time zone, America/New_York.
const NINE = new Date('2026-12-14T14:00:00Z');
const SIGNED_IN = { signedIn: true, email: 'ann@example.com' };
const SESSIONS = Array.from({ length: 3 }, (_, n) => ({
  id: `s${n + 1}`,
  date: `Dec ${n + 1}, 2026`,
  started_at: '2026-12-14T13:00:00Z',
  ended_at: n === 0 ? null : '2026-12-14T14:30:00Z',
  duration: 5400,
}));

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const open = (options) => openPage(browser.context, inject('origin'), options);
const button = (page, name) => page.getByRole('button', { name, exact: true });
const toStep = async (page, number) => {
  for (let at = 1; at < number; at += 1) {
    await button(page, 'Next').click();
    await page.getByText(`Step ${at + 1} of 4`).waitFor();
  }
};

// Each view and state, reached as a user would, from a stub core in the given state.
const STATES = [
  ['loading', { held: ['get_auth_status'] }, (page) => page.getByText('Loading Pelorin Agent...')],
  ['sign-in', {}, (page) => button(page, 'Sign In')],
  [
    'sign-in with an error',
    {},
    async (page) => {
      await page.fill('#email', 'ann@example.com');
      await page.fill('#password', 'wrong');
      await button(page, 'Sign In').click();
      return page.getByRole('alert');
    },
  ],
  ...[1, 2, 3, 4].map((number) => [
    `consent step ${number}`,
    SIGNED_IN,
    async (page) => {
      await page.getByText('Step 1 of 4').waitFor();
      await toStep(page, number);
      return page.getByText(`Step ${number} of 4`);
    },
  ]),
  [
    'consent refused',
    { ...SIGNED_IN, failing: { accept_consent: 'Failed to save consent: disk I/O error' } },
    async (page) => {
      await page.getByText('Step 1 of 4').waitFor();
      await toStep(page, 4);
      await button(page, 'Accept & Continue').click();
      return page.getByRole('alert');
    },
  ],
  ['permission set-up', { ...SIGNED_IN, consent: true }, (page) => button(page, 'Enable Work Tracking')],
  [
    'permission requested',
    { ...SIGNED_IN, consent: true, held: ['request_permissions'] },
    async (page) => {
      await button(page, 'Enable Work Tracking').click();
      return page.getByRole('status');
    },
  ],
  [
    'permission denied',
    { ...SIGNED_IN, consent: true, grantOnRequest: false, failing: { request_permissions: 'no' } },
    async (page) => {
      await button(page, 'Enable Work Tracking').click();
      return button(page, 'Try Permission Setup Again');
    },
  ],
  ['main view clocked out', AT_MAIN, (page) => button(page, 'Clock In')],
  [
    'main view clocked out with sessions and an error',
    { ...AT_MAIN, sessions: SESSIONS, failing: { clock_in: 'Clock in failed: 502 Bad Gateway' } },
    async (page) => {
      await page.locator('.recent-session-item').first().waitFor();
      await button(page, 'Clock In').click();
      return page.getByRole('alert');
    },
  ],
  [
    'main view clocked in with sessions and an error',
    {
      ...AT_MAIN,
      clockedIn: true,
      startedAt: NINE.toISOString(),
      sessions: SESSIONS,
      failing: { clock_out: 'Clock out failed: 502 Bad Gateway' },
    },
    async (page) => {
      await page.locator('.recent-session-item').first().waitFor();
      await button(page, 'Clock Out').click();
      return page.getByRole('alert');
    },
  ],
];

describe('the page for every user', () => {
  it.each(STATES)('%s: no violation of WCAG 2.1 A and AA', async (_, core, reach) => {
    // The page's own clock runs: axe-core works in timed steps.
    const { page, errors } = await open({ core });
    await (await reach(page)).first().waitFor();
    expect(await violations(page)).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });
});

// What has the focus, and how it shows: a ring, a field's blue border, or (a view's heading,
// focused for screen readers) not at all.
const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    const look = getComputedStyle(element);
    const field = element.tagName === 'INPUT';
    const labelledBy = document.getElementById(element.getAttribute('aria-labelledby'));
    let shown = 'nothing';
    if (look.outlineStyle === 'solid' && look.outlineWidth === '2px') {
      if (look.outlineColor === 'rgb(0, 122, 255)' && element.matches(':focus-visible')) {
        shown = 'ring';
      }
    } else if (field && look.outlineStyle === 'none') {
      if (look.borderColor === 'rgb(0, 122, 255)') shown = 'border';
    }
    return {
      name: field ? element.id : (labelledBy ?? element).textContent.trim(),
      tag: element.tagName,
      shown,
    };
  });

const SHOWN = { INPUT: 'border', H1: 'nothing' };
async function expectFocus(page, name, tag = 'BUTTON') {
  await expect.poll(() => focused(page)).toEqual({ name, tag, shown: SHOWN[tag] ?? 'ring' });
}

describe('keyboard only', () => {
  it('signs in, accepts the consent, grants the permission, clocks in and out, signs out', async () => {
    const { page, errors } = await open();
    const keys = page.keyboard;

    // Sign-in, a wrong password first: the error box is announced, the focus stays put.
    await button(page, 'Sign In').waitFor();
    await expectFocus(page, 'email', 'INPUT');
    await keys.type('ann@example.com');
    await keys.press('Tab');
    await expectFocus(page, 'password', 'INPUT');
    await keys.type('wrong');
    await keys.press('Enter');
    await page.getByRole('alert').waitFor();
    await expectFocus(page, 'password', 'INPUT');
    await keys.press('Control+A');
    await keys.type('secret');
    await keys.press('Tab');
    await expectFocus(page, 'Sign In');
    await keys.press('Enter');

    // The wizard: its heading first, then the step's text (it scrolls by the keys), then Next;
    // Back is skipped while disabled.
    await page.getByText('Step 1 of 4').waitFor();
    await expectFocus(page, 'Privacy & Data Collection Consent', 'H1');
    await keys.press('Tab');
    await expectFocus(page, 'Welcome to Pelorin Agent', 'DIV');
    await keys.press('Tab');
    await expectFocus(page, 'Next');
    await keys.press('Enter');
    await page.getByText('Step 2 of 4').waitFor();
    await expectFocus(page, 'Next');
    await keys.press('Shift+Tab');
    await expectFocus(page, 'Back');
    await keys.press('Shift+Tab');
    const text = page.locator('.consent-content');
    await keys.press('End');
    await expect.poll(() => text.evaluate((region) => region.scrollTop)).toBeGreaterThan(0);
    // Back to the first step disables Back: the focus goes on to Next.
    await keys.press('Tab');
    await keys.press('Enter');
    await page.getByText('Step 1 of 4').waitFor();
    await expectFocus(page, 'Next');
    for (const number of [2, 3, 4]) {
      await keys.press('Enter');
      await page.getByText(`Step ${number} of 4`).waitFor();
    }
    await expectFocus(page, 'Accept & Continue');
    await keys.press('Enter');

    // The permission set-up; the stub grants the permission on request.
    await button(page, 'Enable Work Tracking').waitFor();
    await expectFocus(page, '🔐 Final Setup Step', 'H1');
    await keys.press('Tab');
    await expectFocus(page, 'Enable Work Tracking');
    await keys.press('Enter');

    // The main view: the header's Logout first, then the clock button, which has the focus
    // again after each clock change.
    await page.locator('.pelorin-main').waitFor({ timeout: 20000 });
    await expectFocus(page, 'Pelorin', 'H1');
    await expect.poll(() => button(page, 'Clock In').isEnabled()).toBe(true);
    await keys.press('Tab');
    await expectFocus(page, 'Logout');
    await keys.press('Tab');
    await expectFocus(page, 'Clock In');
    await keys.press('Enter');
    await button(page, 'Clock Out').waitFor();
    await expectFocus(page, 'Clock Out');
    await keys.press('Enter');
    await button(page, 'Clock In').waitFor();
    await expectFocus(page, 'Clock In');
    // The session is listed: the list is the next stop, and the keys scroll it.
    await page.locator('.recent-session-item').waitFor();
    await keys.press('Tab');
    await expectFocus(page, 'Recent Sessions', 'DIV');
    await keys.press('Shift+Tab');
    await keys.press('Shift+Tab');
    await expectFocus(page, 'Logout');
    await keys.press('Enter');

    // Signed out: the first field has the focus.
    await button(page, 'Sign In').waitFor();
    await expectFocus(page, 'email', 'INPUT');
    expect(
      (await page.evaluate(() => window.__core.calls.map((call) => call.cmd))).filter(
        (cmd) => ['login', 'accept_consent', 'clock_in', 'clock_out', 'logout'].includes(cmd),
      ),
    ).toEqual(['login', 'login', 'accept_consent', 'clock_in', 'clock_out', 'logout']);
    expect(errors).toEqual([]);
    await page.close();
  });
});

// The step's buttons lie inside the window on every step and at every size, with nothing to
// scroll first; the text above them scrolls to its end, and nothing is out of reach.
const SIZES = [
  [420, 520],
  [380, 480],
  [500, 600],
];
const WIZARD = SIZES.flatMap(([width, height]) =>
  [1, 2, 3, 4].map((number) => [width, height, number, false]),
).concat(SIZES.map(([width, height]) => [width, height, 4, true]));

describe('the consent wizard in the window', () => {
  it.each(WIZARD)('%i x %i, step %i, refused %s: the buttons in view', async (...args) => {
    const [width, height, number, refused] = args;
    const failing = refused ? { accept_consent: 'Failed to save consent: disk I/O error' } : {};
    const { page, errors } = await open({ core: { ...SIGNED_IN, failing } });
    await page.setViewportSize({ width, height });
    await page.getByText('Step 1 of 4').waitFor();
    await toStep(page, number);
    if (refused) {
      await button(page, 'Accept & Continue').click();
      await page.getByRole('alert').waitFor();
    }
    const inWindow = (selector) =>
      page.locator(selector).evaluate((element) => {
        const box = element.getBoundingClientRect();
        return (
          box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth
        );
      });
    for (const selector of ['.back-button', '.next-button']) {
      expect(await inWindow(selector), selector).toBe(true);
    }
    expect(
      await page.evaluate(() => ({
        scrolls: document.scrollingElement.scrollHeight > innerHeight,
        sideways: document.scrollingElement.scrollWidth > innerWidth,
        card: document.querySelector('.consent-wizard').scrollTop,
      })),
    ).toEqual({ scrolls: false, sideways: false, card: 0 });

    // The text's last line, and then the card's end, can be scrolled into view.
    const last = await page.evaluate(() => {
      const text = document.querySelector('.consent-content');
      text.scrollTop = text.scrollHeight;
      const line = [...text.querySelectorAll('p')].filter((p) => p.textContent).pop();
      return line.getBoundingClientRect().bottom <= text.getBoundingClientRect().bottom + 0.5;
    });
    expect(last).toBe(true);
    const cardEnd = await page.evaluate(() => {
      const card = document.querySelector('.consent-wizard');
      card.scrollTop = card.scrollHeight;
      const end = card.lastElementChild.getBoundingClientRect().bottom;
      return end <= card.getBoundingClientRect().bottom && end <= innerHeight;
    });
    expect(cardEnd).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });
});
