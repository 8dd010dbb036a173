import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { WINDOW, launchBrowser, openPage } from './browser.js';

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

// The step's text scrolls within the card; the page itself never does.
const scrolled = (page) =>
  page.evaluate(() => ({
    page: window.scrollY,
    text: document.querySelector('.consent-content').scrollTop,
  }));
const scrollToBottom = (page) =>
  page.evaluate(() => {
    const text = document.querySelector('.consent-content');
    text.scrollTop = text.scrollHeight;
  });

// The heading's box lies inside the window.
async function inView(page, locator) {
  const box = await locator.boundingBox();
  const height = await page.evaluate(() => window.innerHeight);
  return box.y >= 0 && box.y + box.height <= height;
}

describe('consent wizard in the window', () => {
  it('opens each new step at its top, whether by Next or Back', async () => {
    const { page, errors } = await openPage(browser.context, inject('origin'), {
      core: { signedIn: true, email: 'ann@example.com' },
    });
    expect(page.viewportSize()).toEqual(WINDOW);
    const heading = page.locator('.consent-content h2');
    await page.getByText('Step 1 of 4').waitFor();
    await scrollToBottom(page);
    expect((await scrolled(page)).text).toBeGreaterThan(0);

    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Step 2 of 4').waitFor();
    expect(await heading.textContent()).toBe('What We Track');
    expect(await scrolled(page)).toEqual({ page: 0, text: 0 });
    expect(await inView(page, heading)).toBe(true);

    await scrollToBottom(page);
    expect((await scrolled(page)).text).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByText('Step 1 of 4').waitFor();
    expect(await scrolled(page)).toEqual({ page: 0, text: 0 });
    expect(await inView(page, heading)).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });
});
