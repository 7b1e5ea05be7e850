// The launcher starts an engine that ended again, but not one that keeps ending or one whose
// program is missing; then the page says so above either view until the launcher is restarted.
import { byId, t } from '../dom';
import { isRecord } from '../failure';
import type { LauncherState } from '../state';

export interface EngineStoppedNote {
  // The engine stopped for good; the event's payload says why.
  stopped(payload?: unknown): void;
  // Writes the note again in the current locale, if it is shown.
  retranslate(): void;
  remove(): void;
}

export function createEngineStoppedNote(state: LauncherState): EngineStoppedNote {
  function show(): void {
    if (!state.engineStopped) return;
    let note = byId('engine-stopped');
    if (!note) {
      note = document.createElement('div');
      note.id = 'engine-stopped';
      note.className = 'engine-stopped';
      note.setAttribute('role', 'alert');
      document.body.prepend(note);
    }
    note.textContent = t(state.engineMissing ? 'engineMissing' : 'engineStopped');
  }

  return {
    stopped: (payload) => {
      state.engineStopped = true;
      if (isRecord(payload) && payload.reason === 'engine.missing') state.engineMissing = true;
      show();
    },
    retranslate: show,
    remove: () => byId('engine-stopped')?.remove(),
  };
}
