import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

// jsdom lays nothing out and cannot scroll: a view's scroll goes nowhere (tests spy on it).
window.scrollTo = () => {};

afterEach(() => {
  cleanup();
});
