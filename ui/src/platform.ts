// Which desktop the page is shown on, as the system web view that shows it reports it: WKWebView
// says Mac (navigator.platform "MacIntel", a "Macintosh" user agent), WebKitGTK says Linux. The
// launcher is built for these two only, so whatever is not a Mac is Linux.
export type Desktop = 'macos' | 'linux';

export function runningDesktop(nav: Pick<Navigator, 'platform' | 'userAgent'> = navigator): Desktop {
  return /^Mac/.test(nav.platform ?? '') || /\bMacintosh\b/.test(nav.userAgent ?? '') ? 'macos' : 'linux';
}
