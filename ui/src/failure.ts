// What the page knows about a failed command: the text the shell made for it and, where the
// shell names one, the stable reason and the values that go with it. The page decides on the
// reason; the text is only ever shown.
import type { ReasonedRejection } from './bridge';

export interface Failure {
  // The text shown for the failure, exactly as the shell or the page made it.
  readonly text: string;
  // "group.name", or null when the shell gave none (then the failure is an unknown one).
  readonly reason: string | null;
  // The values the reason comes with; empty when there are none.
  readonly detail: Readonly<Record<string, unknown>>;
}

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const NO_DETAIL: Readonly<Record<string, unknown>> = Object.freeze({});

function reasoned(rejection: unknown): ReasonedRejection | null {
  if (!isRecord(rejection)) return null;
  const { error, reason, detail } = rejection;
  if (typeof error !== 'string' || typeof reason !== 'string' || reason === '') return null;
  return { error, reason, detail: isRecord(detail) ? detail : null };
}

// The usual text form of a failure: a rejected command gives its error text as it stands (also
// when it names a reason), an Error object gives "Error: message".
export function failureText(rejection: unknown): string {
  const named = reasoned(rejection);
  if (named) return named.error;
  if (typeof rejection === 'string') return rejection;
  if (rejection instanceof Error) return String(rejection);
  if (isRecord(rejection)) {
    try {
      return JSON.stringify(rejection);
    } catch {
      return String(rejection);
    }
  }
  return String(rejection);
}

// Reads whatever a command or the page's own code rejected with. Total: any value gives a Failure.
export function failureOf(rejection: unknown): Failure {
  const named = reasoned(rejection);
  if (named) return { text: named.error, reason: named.reason, detail: named.detail ?? NO_DETAIL };
  return { text: failureText(rejection), reason: null, detail: NO_DETAIL };
}
