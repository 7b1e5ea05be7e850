// Escapes a text for use in markup, element content and quoted attribute values alike. The
// ampersand goes first so that the entities added afterwards are not escaped again.
export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}
