// The page draws its icons inline; the files under public/ carry the same drawings for use
// outside the page. These tests keep the two from drifting apart (run from ui/, as npm does).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { APPLE_PATHS, CARET_POINTS, GOOGLE_PARTS } from '../../src/icons';
import { WORDMARK_PATHS, WORDMARK_VIEWBOX } from '../../src/wordmark';

const svg = (name: string): Document =>
  new DOMParser().parseFromString(readFileSync(join(process.cwd(), 'public', name), 'utf8'), 'image/svg+xml');

describe('public images', () => {
  it('the logo is the wordmark: six white filled paths on a 2453 x 220 box', () => {
    const logo = svg('Logo_Tarnik.svg').documentElement;
    expect(logo.getAttribute('viewBox')).toBe('0 0 2453 220');
    expect(WORDMARK_VIEWBOX).toBe('0 0 2453 220');
    expect(logo.getAttribute('fill')).toBe('#fff');
    expect([...logo.querySelectorAll('path')].map((p) => p.getAttribute('d'))).toEqual(WORDMARK_PATHS);
    expect(WORDMARK_PATHS).toHaveLength(6);
  });

  it('the icon sprite holds the inline icons', () => {
    const sprite = svg('icons.svg');
    const paths = (id: string) => [...sprite.querySelectorAll(`symbol#${id} path`)].map((p) => [p.getAttribute('fill'), p.getAttribute('d')]);
    expect(paths('apple')).toEqual(APPLE_PATHS.map((d) => ['#fff', d]));
    expect(paths('google')).toEqual(GOOGLE_PARTS.map(([fill, d]) => [fill, d]));
    expect(sprite.querySelector('symbol#caret polyline')!.getAttribute('points')).toBe(CARET_POINTS);
  });
});
