// The sign-in view: the brand, the Apple and Google buttons and the line that says what went wrong.
import * as shell from '../bridge';
import { byId, e, t } from '../dom';
import { failureText, isRecord } from '../failure';
import { appleIcon, googleIcon } from '../icons';
import type { PageContext } from '../state';

export interface SignInView {
  render(): void;
}

export interface SignInDeps {
  // The engine has the session: the status view takes over.
  signedIn(): void;
  // A sign-in in the browser began (true) or ended (false).
  pending(busy: boolean): void;
}

const NO_SESSION_TOKEN = '세션 토큰을 받지 못했습니다.';

export function createSignInView(ctx: PageContext, deps: SignInDeps): SignInView {
  function render(): void {
    ctx.state.view = 'login';
    ctx.root.innerHTML = `<div class="login">
  <div class="brand">
    <img class="brand-logo" src="/Logo_Tarnik.svg" alt="TARNIK" draggable="false">
    <div class="brand-title">${e('launcherTitle')}</div>
  </div>
  <div class="actions">
    <button id="apple" class="oauth oauth-apple" type="button">${appleIcon()}<span>${e('continueApple')}</span></button>
    <button id="google" class="oauth oauth-google" type="button">${googleIcon()}<span>${e('continueGoogle')}</span></button>
    <div id="msg" class="msg-line"></div>
    <p class="terms">${e('termsPrivacyConsent')}</p>
  </div>
</div>`;
    const msg = byId('msg')!;
    const google = byId<HTMLButtonElement>('google')!;
    byId('apple')!.addEventListener('click', () => {
      msg.textContent = t('appleNotReady');
    });
    google.addEventListener('click', () => void signInWithGoogle(google, msg));
  }

  // While the browser is out, a link beside the pending button ends the attempt: the core
  // closes its listener and google_login rejects, which gives the button back.
  function cancelLink(): HTMLButtonElement {
    const cancel = document.createElement('button');
    cancel.id = 'cancel-login';
    cancel.className = 'link';
    cancel.type = 'button';
    cancel.textContent = t('cancelSignIn');
    cancel.addEventListener('click', () => {
      cancel.disabled = true;
      shell.invoke('cancel_google_login').catch(() => {
        cancel.disabled = false;
      });
    });
    return cancel;
  }

  async function signInWithGoogle(button: HTMLButtonElement, msg: HTMLElement): Promise<void> {
    const saved = button.innerHTML;
    button.disabled = true;
    button.innerHTML = `<span>${e('signingInBrowser')}</span>`;
    deps.pending(true);
    const cancel = cancelLink();
    button.after(cancel);
    try {
      let result: unknown;
      try {
        result = await shell.invoke('google_login');
      } finally {
        cancel.remove();
      }
      const login = isRecord(result) ? result : {};
      const jwt = typeof login.jwt === 'string' ? login.jwt : '';
      if (!jwt) throw new Error(NO_SESSION_TOKEN);
      await shell.invoke('start_engine', { jwt, email: login.email ?? null, name: login.name ?? null });
      deps.signedIn();
    } catch (failure) {
      button.disabled = false;
      button.innerHTML = saved;
      msg.textContent = `${t('googleLoginFailed')}: ${failureText(failure)}`;
    } finally {
      deps.pending(false);
    }
  }

  return { render };
}
