// axe-core, the common accessibility checker, run in the page as it shows.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The WCAG 2.1 A and AA rules and axe's best practices. Colour contrast aside: the specified
// colours stay as they are, several below 4.5:1.
const OPTIONS = {
  runOnly: {
    type: 'tag',
    values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'],
  },
  rules: { 'color-contrast': { enabled: false } },
  resultTypes: ['violations'],
};

// The violations in the page now, each as its rule and the elements it found.
export async function violations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE);
  return page.evaluate(async (options) => {
    const results = await window.axe.run(document, options);
    return results.violations.map((violation) => ({
      rule: violation.id,
      nodes: violation.nodes.map((node) => node.target.join(' ')),
    }));
  }, OPTIONS);
}
