import { createServer } from 'node:http';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { launchBrowser, openPage } from './browser.js';

let browser;
// Another server on this machine, which the page must never reach.
let elsewhere;
const reached = [];
beforeAll(async () => {
  browser = await launchBrowser();
  elsewhere = createServer((request, response) => {
    reached.push(request.url);
    response.writeHead(200, { 'Access-Control-Allow-Origin': '*' }).end('reached');
  });
  await new Promise((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
});
afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => elsewhere?.close(resolve) ?? resolve());
});

describe('the page policy', () => {
  it('is the one the page is served with', async () => {
    const { page } = await openPage(browser.context, inject('origin'));
    const response = await page.goto(`${inject('origin')}/`);
    expect(response.headers()['content-security-policy']).toBe(inject('policy'));
  });

  it('blocks a fetch, an image, a style sheet and a frame aimed elsewhere', async () => {
    const { page, errors } = await openPage(browser.context, inject('origin'));
    await page.getByRole('button', { name: 'Sign In' }).waitFor();
    const url = `http://127.0.0.1:${elsewhere.address().port}/probe`;
    const outcome = await page.evaluate(async (target) => {
      const refused = [];
      document.addEventListener('securitypolicyviolation', (event) =>
        refused.push(event.effectiveDirective),
      );
      const fetched = await fetch(target).then(
        () => 'fetched',
        () => 'failed',
      );
      const image = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('failed');
        img.src = `${target}?image`;
      });
      const sheet = await new Promise((resolve) => {
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.onload = () => resolve('loaded');
        link.onerror = () => resolve('failed');
        link.href = `${target}?sheet`;
        document.head.append(link);
      });
      const frame = document.createElement('iframe');
      frame.src = `${target}?frame`;
      document.body.append(frame);
      // The frame's refusal comes on its own time; 10 s is far more than it needs.
      for (let i = 0; i < 500 && refused.length < 4; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return { fetched, image, sheet, refused: refused.sort() };
    }, url);
    expect(outcome).toEqual({
      fetched: 'failed',
      image: 'failed',
      sheet: 'failed',
      refused: ['connect-src', 'frame-src', 'img-src', 'style-src-elem'],
    });
    expect(reached).toEqual([]);
    expect(errors).toEqual([]);
  });
});
