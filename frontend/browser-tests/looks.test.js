import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { WINDOW, launchBrowser, openPage, style } from './browser.js';

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const WHITE = 'rgb(255, 255, 255)';
const SIGNED_IN = { signedIn: true, email: 'ann@example.com', consent: true };
const styles = (locator, names) =>
  locator.evaluate(
    (element, list) =>
      Object.fromEntries(list.map((name) => [name, getComputedStyle(element)[name]])),
    names,
  );

async function open(core) {
  const opened = await openPage(browser.context, inject('origin'), { core });
  return opened.page;
}

describe('look of the first views', () => {
  it('sign-in form', async () => {
    const page = await open();
    const button = page.locator('.login-button');
    await button.waitFor();
    expect(await style(page.locator('body'), 'backgroundColor')).toBe('rgb(245, 245, 247)');
    expect(await styles(button, ['backgroundColor', 'color', 'borderStyle', 'fontSize'])).toEqual({
      backgroundColor: 'rgb(0, 122, 255)',
      color: WHITE,
      borderStyle: 'none',
      fontSize: '15px',
    });
    await button.hover();
    expect(await style(button, 'backgroundColor')).toBe('rgb(0, 86, 204)');

    // The e-mail field has the focus from the start.
    expect(await styles(page.locator('#email'), ['borderColor', 'outlineStyle'])).toEqual({
      borderColor: 'rgb(0, 122, 255)',
      outlineStyle: 'none',
    });
    expect(await style(page.locator('#password'), 'borderColor')).toBe('rgb(210, 210, 215)');
    const card = await page.locator('.login-form').boundingBox();
    expect(card.width).toBe(360);
    await page.setViewportSize({ width: 380, height: 480 });
    expect((await page.locator('.login-form').boundingBox()).width).toBe(340);

    await page.fill('#email', 'ann@example.com');
    await page.fill('#password', 'wrong');
    await button.click();
    const box = page.locator('.error-message');
    await box.waitFor();
    expect(
      await styles(box, ['backgroundColor', 'color', 'borderLeftWidth', 'borderLeftColor']),
    ).toEqual({
      backgroundColor: 'rgb(255, 235, 238)',
      color: 'rgb(198, 40, 40)',
      borderLeftWidth: '4px',
      borderLeftColor: 'rgb(244, 67, 54)',
    });
    await page.close();
  });

  it('consent wizard', async () => {
    const page = await open({ signedIn: true, email: 'ann@example.com' });
    const back = page.locator('.back-button');
    const next = page.locator('.next-button');
    await next.waitFor();
    expect(await styles(back, ['backgroundColor', 'color', 'opacity'])).toEqual({
      backgroundColor: 'rgb(242, 242, 247)',
      color: 'rgb(29, 29, 31)',
      opacity: '0.5',
    });
    expect(await styles(next, ['backgroundColor', 'color'])).toEqual({
      backgroundColor: 'rgb(0, 122, 255)',
      color: WHITE,
    });
    await next.hover();
    expect(await style(next, 'backgroundColor')).toBe('rgb(0, 86, 204)');
    await next.click();
    expect(await style(back, 'opacity')).toBe('1');
    // The remaining width goes to Next.
    const [backBox, nextBox] = [await back.boundingBox(), await next.boundingBox()];
    expect(nextBox.width).toBeGreaterThan(backBox.width);
    expect(await style(page.locator('.progress-fill'), 'backgroundColor')).toBe('rgb(0, 122, 255)');
    await page.close();
  });

  it('permission set-up and the denied screen', async () => {
    const page = await open({ ...SIGNED_IN, grantOnRequest: false });
    const enable = page.locator('.request-permissions-button.primary.large');
    await enable.waitFor();
    expect(await styles(enable, ['backgroundColor', 'color', 'fontSize', 'fontWeight'])).toEqual({
      backgroundColor: 'rgb(102, 126, 234)',
      color: WHITE,
      fontSize: '18px',
      fontWeight: '700',
    });
    expect((await enable.boundingBox()).width).toBeLessThanOrEqual(300);
    await enable.hover();
    expect(await style(enable, 'backgroundColor')).toBe('rgb(90, 103, 216)');
    expect(await style(enable, 'transform')).toBe('matrix(1, 0, 0, 1, 0, -2)');

    await enable.click();
    const again = page.getByRole('button', { name: 'Try Permission Setup Again' });
    await again.waitFor();
    // It takes the place of the button just clicked, so the pointer is over it.
    expect(await style(again, 'backgroundColor')).toBe('rgb(90, 98, 104)');
    await page.mouse.move(0, 0);
    expect(await styles(again, ['backgroundColor', 'fontSize'])).toEqual({
      backgroundColor: 'rgb(108, 117, 125)',
      fontSize: '16px',
    });
    expect(await style(page.locator('.permissions-blocked'), 'backgroundColor')).toBe(
      'rgb(255, 235, 238)',
    );
    await page.close();
  });
});

describe('look of the main view', () => {
  const recentSessions = (count) =>
    Array.from({ length: count }, (_, n) => ({
      id: `s${n + 1}`,
      date: `Dec ${n + 1}, 2026`,
      started_at: '2026-12-14T13:00:00Z',
      ended_at: '2026-12-14T14:30:00Z',
      duration: 5400,
    }));

  async function mainView(core) {
    const page = await open({ ...SIGNED_IN, granted: true, ...core });
    await page.locator('.clock-button').waitFor();
    return page;
  }

  // The wheel over the recent list until the last card's times show, in the list and the window.
  async function wheelToLastCard(page) {
    const box = await page.locator('.recent-sessions-list').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 1000);
    const lastTimes = page.locator('.recent-session-item').nth(2).locator('.session-values');
    const inView = () =>
      lastTimes.evaluate((values) => {
        const row = values.getBoundingClientRect();
        const shown = values.closest('.recent-sessions-list').getBoundingClientRect();
        return row.top >= shown.top && row.bottom <= shown.bottom && row.bottom <= innerHeight;
      });
    await expect.poll(inView, { timeout: 10000 }).toBe(true);
  }

  it('clock buttons: orange Clock In, green Clock Out, grey while busy', async () => {
    const page = await mainView();
    const button = page.locator('.clock-button');
    expect(await styles(button, ['backgroundColor', 'color', 'fontWeight', 'minWidth'])).toEqual({
      backgroundColor: 'rgb(255, 107, 53)',
      color: WHITE,
      fontWeight: '600',
      minWidth: '140px',
    });
    await button.hover();
    expect(await style(button, 'backgroundColor')).toBe('rgb(229, 90, 43)');
    expect(await style(button, 'transform')).toBe('matrix(1, 0, 0, 1, 0, -1)');

    await page.evaluate(() => window.__core.hold('clock_in'));
    await button.click();
    await page.getByRole('button', { name: 'Clocking In...' }).waitFor();
    expect(await styles(button, ['backgroundColor', 'cursor', 'transform'])).toEqual({
      backgroundColor: 'rgb(204, 204, 204)',
      cursor: 'not-allowed',
      transform: 'none',
    });
    await page.evaluate(() => window.__core.release('clock_in'));
    await page.getByRole('button', { name: 'Clock Out' }).waitFor();
    await page.mouse.move(0, 0);
    expect(await style(page.locator('.clock-button.clock-out'), 'backgroundColor')).toBe(
      'rgb(52, 199, 89)',
    );
    await page.locator('.clock-button.clock-out').hover();
    expect(await style(page.locator('.clock-button.clock-out'), 'backgroundColor')).toBe(
      'rgb(46, 176, 67)',
    );
    await page.close();
  });

  it.each([
    [WINDOW.height, '36px', '20px'],
    [600, '36px', '20px'],
    [601, '48px', '40px'],
  ])('at 420 x %i the timer is %s and its section padded %s', async (height, size, padding) => {
    const page = await mainView({ clockedIn: true, startedAt: new Date().toISOString() });
    await page.setViewportSize({ width: WINDOW.width, height });
    const display = page.locator('.timer-display');
    expect(await styles(display, ['fontSize', 'fontWeight', 'fontVariantNumeric'])).toEqual({
      fontSize: size,
      fontWeight: '300',
      fontVariantNumeric: 'tabular-nums',
    });
    expect(await style(display, 'letterSpacing')).toBe(`${-0.02 * parseInt(size, 10)}px`);
    expect(await style(page.locator('.timer-unit'), 'fontSize')).toBe('24px');
    expect(await style(page.locator('.pelorin-timer-section'), 'paddingTop')).toBe(padding);
    await page.close();
  });

  it('does not scroll as a whole while all fits; the recent list scrolls inside its 200 px', async () => {
    const page = await mainView({
      clockedIn: true,
      startedAt: new Date().toISOString(),
      sessions: recentSessions(5),
    });
    await page.locator('.recent-session-item').first().waitFor();
    expect(await page.locator('.recent-session-item').count()).toBe(3);
    expect(
      await page.evaluate(() => {
        const main = document.querySelector('.pelorin-main');
        return {
          page: document.scrollingElement.scrollHeight <= window.innerHeight,
          main: main.getBoundingClientRect().height,
          overflows: main.scrollHeight > main.clientHeight || main.scrollWidth > main.clientWidth,
        };
      }),
    ).toEqual({ page: true, main: WINDOW.height, overflows: false });
    // The column scrolls where it must, and never sideways.
    expect(await styles(page.locator('.pelorin-main'), ['overflowX', 'overflowY'])).toEqual({
      overflowX: 'hidden',
      overflowY: 'auto',
    });
    const list = page.locator('.recent-sessions-list');
    expect(await styles(list, ['overflowY', 'maxHeight'])).toEqual({
      overflowY: 'auto',
      maxHeight: '200px',
    });
    expect(await style(page.locator('.session-duration').first(), 'color')).toBe(
      'rgb(255, 107, 53)',
    );
    await page.close();
  });

  // Where the window is too short for every section at its full height, the recent list gives
  // up its height, so it still ends inside the window and the wheel reaches its last card.
  it.each([
    [420, 520, true],
    [380, 480, true],
    [420, 520, false],
  ])('%i x %i, clocked in %s: the wheel shows the last card', async (width, height, clockedIn) => {
    const page = await mainView({
      clockedIn,
      startedAt: new Date().toISOString(),
      sessions: recentSessions(3),
    });
    await page.setViewportSize({ width, height });
    await page.locator(clockedIn ? '.clock-out' : '.clock-in').waitFor();
    await page.locator('.recent-session-item').nth(2).waitFor();
    const list = page.locator('.recent-sessions-list');
    const box = await list.boundingBox();
    expect(box.y + box.height).toBeLessThanOrEqual(height);
    // The timer's content keeps its place between its neighbours.
    const below = clockedIn ? '.pelorin-activity' : '.pelorin-recent h2';
    const [date, display, button, next] = await Promise.all(
      ['.pelorin-date', '.timer-display', '.clock-button', below].map((selector) =>
        page.locator(selector).boundingBox(),
      ),
    );
    expect(display.y).toBeGreaterThanOrEqual(date.y + date.height);
    expect(button.y + button.height).toBeLessThanOrEqual(next.y);

    await wheelToLastCard(page);

    // The list is at its end: another turn down would go to the page, if anything could scroll
    // it. A turn back up afterwards moves the list, so the one before has been handled.
    const scrolled = () =>
      page.evaluate(() => ({
        page: document.scrollingElement.scrollTop,
        main: document.querySelector('.pelorin-main').scrollTop,
        list: document.querySelector('.recent-sessions-list').scrollTop,
      }));
    const atEnd = (await scrolled()).list;
    await page.mouse.wheel(0, 1000);
    await page.mouse.wheel(0, -20);
    await expect.poll(async () => (await scrolled()).list < atEnd, { timeout: 10000 }).toBe(true);
    expect(await scrolled()).toMatchObject({ page: 0, main: 0 });
    await page.close();
  });

  // A clock-out refused with a text of one line, or of several with words longer than a line.
  const ERRORS = {
    'no error': null,
    'an error of one line': 'Clock out failed: 502 Bad Gateway',
    'a long error': `Clock out failed: ${JSON.stringify({
      error: 'no_active_session',
      message: 'No work session is open for this device; sign in again or ask an administrator.',
      request_id: '0f8e5c2a4d1b4f7e9a632b1c8d7e6f50',
    })}`,
  };
  // Down the view in order: none may reach into the next.
  const SECTIONS = [
    '.pelorin-header',
    '.pelorin-date',
    '.timer-display',
    '.timer-subtitle',
    '.clock-button',
    '.pelorin-error',
    '.pelorin-activity',
    '.pelorin-recent h2',
    '.recent-sessions-list',
  ];
  const SIZES = [
    [420, 520],
    [380, 480],
    [500, 600],
  ];

  const CASES = SIZES.flatMap(([width, height]) =>
    Object.keys(ERRORS).map((shown) => [width, height, shown, 'ann@example.com']),
  ).concat([[380, 480, 'a long error', 'firstname.lastname@engineering.example.com']]);

  it.each(CASES)('%i x %i, %s, %s: all within reach, none over another', async (...args) => {
    const [width, height, shown, email] = args;
    const page = await mainView({
      email,
      clockedIn: true,
      startedAt: new Date().toISOString(),
      sessions: recentSessions(3),
    });
    await page.setViewportSize({ width, height });
    await page.locator('.recent-session-item').nth(2).waitFor();
    if (ERRORS[shown]) {
      await page.evaluate((text) => window.__core.failNext('clock_out', text), ERRORS[shown]);
      await page.locator('.clock-out').click();
      await page.locator('.pelorin-error').waitFor();
    }
    expect(await page.locator('.pelorin-error').count()).toBe(ERRORS[shown] ? 1 : 0);

    // Where each section lies in the view's content, and whether it sticks out at a side.
    const { boxes, out, wide } = await page.evaluate((selectors) => {
      const main = document.querySelector('.pelorin-main');
      const shown = selectors
        .map((selector) => [selector, document.querySelector(selector)])
        .filter(([, element]) => element)
        .map(([selector, element]) => {
          const box = element.getBoundingClientRect();
          return { selector, top: box.top + main.scrollTop, bottom: box.bottom + main.scrollTop };
        });
      const beyond = [...main.querySelectorAll('*')]
        .filter((element) => {
          const box = element.getBoundingClientRect();
          return box.left < 0 || box.right > main.clientWidth;
        })
        .map((element) => element.className);
      return { boxes: shown, out: beyond, wide: main.scrollWidth > main.clientWidth };
    }, SECTIONS);
    expect({ out, wide }).toEqual({ out: [], wide: false });
    for (const [above, below] of boxes.slice(0, -1).map((box, n) => [box, boxes[n + 1]])) {
      expect(below.top, `${above.selector} over ${below.selector}`).toBeGreaterThanOrEqual(
        above.bottom - 0.5,
      );
    }

    // The wheel anywhere but the list takes the view to its end, where the error box and the
    // recent section show whole.
    const atEnd = () =>
      page.evaluate(() => {
        const main = document.querySelector('.pelorin-main');
        return main.scrollTop >= main.scrollHeight - main.clientHeight - 1;
      });
    const wheelToEnd = async () => {
      if (await atEnd()) return true;
      await page.mouse.wheel(0, 200);
      return false;
    };
    await page.mouse.move(width / 2, 10);
    await expect.poll(wheelToEnd, { timeout: 20000 }).toBe(true);
    for (const selector of ['.pelorin-error', '.pelorin-recent']) {
      if (!(await page.locator(selector).count())) continue;
      const box = await page.locator(selector).boundingBox();
      expect(box.y, selector).toBeGreaterThanOrEqual(0);
      expect(box.y + box.height, selector).toBeLessThanOrEqual(height);
    }
    await wheelToLastCard(page);
    await page.close();
  });
});
