// Small helpers the views share.
import { escapeHtml } from './escape';
import { translate, type TextKey } from './texts';

export const t = (key: TextKey): string => translate(key);
export const e = (key: TextKey): string => escapeHtml(translate(key));

export const byId = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

// A member as text: strings as they are, numbers spelled out, anything else absent ('').
export const textOf = (value: unknown): string =>
  typeof value === 'string' ? value : typeof value === 'number' ? String(value) : '';
