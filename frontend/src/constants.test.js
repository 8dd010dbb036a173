import { expect, it } from 'vitest';
import { DEFAULT_SERVER_URL } from './constants.js';

it('takes the sign-in address from the build setting', () => {
  expect(DEFAULT_SERVER_URL).toBe(process.env.PELORIN_BACKEND_URL || 'https://api.pelorin.example');
});
