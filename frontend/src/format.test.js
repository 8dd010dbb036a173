import { describe, expect, it } from 'vitest';
import {
  formatClock,
  formatDate,
  formatDuration,
  formatElapsed,
  formatTimeOfDay,
  textOf,
} from './format.js';

// The tests run in America/New_York: 13:00 UTC in December is 8:00 AM there.
const local = (...parts) => new Date(2026, 11, 14, ...parts);

describe('page clock', () => {
  it('runs in the local time zone', () => {
    expect(new Date('2026-12-14T13:00:00Z').getHours()).toBe(8);
  });

  it.each([
    [local(9, 5), '09:05'],
    [local(0, 5), '00:05'],
    [local(23, 59, 59), '23:59'],
    [local(13, 0), '13:00'],
  ])('the 24-hour clock at %s reads %s', (now, text) => {
    expect(formatClock(now)).toBe(text);
  });

  it('writes the date line with short names', () => {
    expect(formatDate(local(9, 0))).toBe('Mon, Dec 14, 2026');
    expect(formatDate(new Date(2027, 0, 3))).toBe('Sun, Jan 3, 2027');
  });
});

describe('elapsed time', () => {
  const now = new Date('2026-12-14T14:30:15Z');
  it.each([
    ['one and a half hours', '2026-12-14T13:00:00Z', '01:30:15'],
    ['a start with an offset', '2026-12-14T08:00:00-05:00', '01:30:15'],
    ['a fraction of a second', '2026-12-14T14:30:14.001Z', '00:00:00'],
    ['just under a second', '2026-12-14T14:30:14.000Z', '00:00:01'],
    ['past a day, uncapped', '2026-12-13T13:00:00Z', '25:30:15'],
    ['a hundred hours', '2026-12-10T10:30:15Z', '100:00:00'],
    ['no start', null, '00:00:00'],
    ['an empty start', '', '00:00:00'],
    ['a start in the future', '2026-12-14T15:00:00Z', '00:00:00'],
    ['an unreadable start', 'yesterday', '00:00:00'],
  ])('%s', (_, startedAt, text) => {
    expect(formatElapsed(startedAt, now)).toBe(text);
  });
});

describe('time of day', () => {
  it.each([
    ['a UTC time, shown locally', '2026-12-14T13:00:00Z', '8:00 AM'],
    ['an afternoon', '2026-12-14T22:45:00+00:00', '5:45 PM'],
    ['midnight', '2026-12-14T05:00:00Z', '12:00 AM'],
    ['no offset: local', '2026-12-14T08:00:00', '8:00 AM'],
    ['null', null, 'N/A'],
    ['empty', '', 'N/A'],
    ['not a text', 1765800000000, 'N/A'],
    ['unparsable: the platform says so', 'soon', 'Invalid Date'],
  ])('%s', (_, text, shown) => {
    expect(formatTimeOfDay(text)).toBe(shown);
  });
});

describe('duration of a session', () => {
  it.each([
    [5400, '01:30:00 h'],
    [3725.5, '01:02:05 h'],
    [59.99, '00:00:59 h'],
    [0, '00:00:00 h'],
    [90061, '25:01:01 h'],
    [-30, '00:00:00 h'],
    [null, '00:00:00 h'],
    ['5400', '00:00:00 h'],
  ])('%s seconds', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

it.each([
  ['a text', 'Mon', 'Mon'],
  ['a number', 7, '7'],
  ['null', null, ''],
  ['an object', { a: 1 }, ''],
  ['an array', ['x'], ''],
  ['a boolean', true, ''],
])('shows %s from an answer as %j', (_, value, text) => {
  expect(textOf(value)).toBe(text);
});
