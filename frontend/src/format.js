// Times of day and the page's clock are in the computer's own time zone; texts from the core go to
// the platform's date parser as they are.

const pad = (value) => String(value).padStart(2, '0');

// Only texts and numbers from an answer are shown; any other value shows as nothing.
export function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return String(value);
  return '';
}

const isEmpty = (text) => typeof text !== 'string' || text === '';

export function formatDate(now) {
  return now.toLocaleDateString('en-US', {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    year: 'numeric',
  });
}

// hourCycle, not hour12: with hour12 false some engines write the first hour after midnight as 24.
export function formatClock(now) {
  return now.toLocaleTimeString('en-US', { hourCycle: 'h23', hour: '2-digit', minute: '2-digit' });
}

// A start in the future (a clock set wrong) or an unreadable one counts as no time yet.
export function formatElapsed(startedAt, now) {
  if (isEmpty(startedAt)) return '00:00:00';
  let ms = now.getTime() - new Date(startedAt).getTime();
  if (!Number.isFinite(ms) || ms < 0) ms = 0;
  const hours = Math.floor(ms / 3600000);
  const minutes = Math.floor((ms % 3600000) / 60000);
  const seconds = Math.floor((ms % 60000) / 1000);
  return [hours, minutes, seconds].map(pad).join(':');
}

export function formatTimeOfDay(text) {
  if (isEmpty(text)) return 'N/A';
  return new Date(text).toLocaleTimeString('en-US', {
    hour12: true,
    hour: 'numeric',
    minute: '2-digit',
  });
}

export function formatDuration(duration) {
  const s =
    typeof duration === 'number' && duration > 0 && Number.isFinite(duration) ? duration : 0;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = Math.floor(s % 60);
  return `${[hours, minutes, seconds].map(pad).join(':')} h`;
}
