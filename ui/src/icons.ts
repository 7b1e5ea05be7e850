// Inline images of the page. public/icons.svg carries the same drawings as a symbol sprite.
import { WORDMARK_PATHS, WORDMARK_VIEWBOX } from './wordmark';

export const APPLE_PATHS = [
  'M12 8.2C10.9 7.3 9.6 6.9 8.3 6.9C5.4 6.9 3.5 9.3 3.5 12.6C3.5 16.6 6.2 21.6 8.6 21.6C9.8 21.6 10.5 20.9 12 20.9C13.5 20.9 14.2 21.6 15.4 21.6C17.2 21.6 19.1 18.8 20.1 16.3C18.3 15.5 17.2 13.9 17.2 12.1C17.2 10.5 18.1 9.2 19.4 8.4C18.4 7.4 17.1 6.9 15.7 6.9C14.4 6.9 13.1 7.3 12 8.2Z',
  'M12.2 6.4C12.1 4.3 13.7 2.5 15.8 2.3C15.9 4.4 14.3 6.2 12.2 6.4Z',
] as const;

// The four-colour G: four ring sectors and the blue bar (a path of its own, so that its
// overlap with the blue sector stays filled).
export const GOOGLE_PARTS = [
  ['#EA4335', 'M19.66 5.57A10 10 0 0 0 3.17 7.31L6.53 9.09A6.2 6.2 0 0 1 16.75 8.01Z'],
  ['#FBBC05', 'M3.34 7A10 10 0 0 0 3.52 17.3L6.74 15.29A6.2 6.2 0 0 1 6.63 8.9Z'],
  ['#34A853', 'M3.34 17A10 10 0 0 0 19.88 18.16L16.89 15.82A6.2 6.2 0 0 1 6.63 15.1Z'],
  ['#4285F4', 'M19.66 18.43A10 10 0 0 0 22 11.91L18.2 11.95A6.2 6.2 0 0 1 16.75 15.99Z'],
  ['#4285F4', 'M12 10.1H21.9V13.9H12Z'],
] as const;

export const CARET_POINTS = '6 9 12 15 18 9';

export const appleIcon = (): string =>
  `<svg class="icon" width="18" height="18" viewBox="0 0 24 24" fill="#fff" aria-hidden="true">${APPLE_PATHS.map(
    (d) => `<path d="${d}"/>`,
  ).join('')}</svg>`;

export const googleIcon = (): string =>
  `<svg class="icon" width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">${GOOGLE_PARTS.map(
    ([fill, d]) => `<path fill="${fill}" d="${d}"/>`,
  ).join('')}</svg>`;

export const caretIcon = (): string =>
  `<svg class="ws-caret" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="${CARET_POINTS}"/></svg>`;

export const wordmarkMark = (): string =>
  `<svg width="150" height="13" viewBox="${WORDMARK_VIEWBOX}" fill="#0915FF" aria-hidden="true" focusable="false">${WORDMARK_PATHS.map(
    (d) => `<path d="${d}"/>`,
  ).join('')}</svg>`;
