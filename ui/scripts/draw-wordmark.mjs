// Draws the TARNIK wordmark: six extended geometric letters on a 2453 x 220 box, one filled
// path per letter. Every letter is a union of bars and bands wound the same way (non-zero fill),
// so overlaps merge; the only counters (the R's bowl) are wound the other way.
// Run `node scripts/draw-wordmark.mjs` after changing a measure: it rewrites the logo file and
// the path module that the page uses for its small modal mark.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const H = 220; // cap height = box height
const S = 46; // stroke weight
const W = 2453;
const widths = { T: 400, A: 440, R: 400, N: 400, I: S, K: 400 };
const gap = (W - Object.values(widths).reduce((a, b) => a + b, 0)) / 5;

const n = (v) => String(Math.round(v * 10) / 10);
const poly = (pts) => `M${pts.map(([x, y]) => `${n(x)} ${n(y)}`).join('L')}Z`;
const rect = (x0, y0, x1, y1) => poly([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]);

// A straight stroke of weight S along the line p->q, cut at its ends by the lines given as
// { x } (vertical cut) or { y } (horizontal cut). Returns a clockwise polygon.
function band(p, q, capP, capQ, weight = S) {
  const dx = q[0] - p[0];
  const dy = q[1] - p[1];
  const len = Math.hypot(dx, dy);
  const nx = (-dy / len) * (weight / 2);
  const ny = (dx / len) * (weight / 2);
  const cut = (base, cap) => {
    const t = 'x' in cap ? (cap.x - base[0]) / dx : (cap.y - base[1]) / dy;
    return [base[0] + t * dx, base[1] + t * dy];
  };
  const a = [p[0] + nx, p[1] + ny];
  const b = [p[0] - nx, p[1] - ny];
  const pts = [cut(a, capP), cut(a, capQ), cut(b, capQ), cut(b, capP)];
  // Make the winding clockwise in screen space (positive shoelace area with y down).
  const area = pts.reduce((s, [x, y], i) => {
    const [x2, y2] = pts[(i + 1) % 4];
    return s + (x * y2 - x2 * y);
  }, 0);
  return poly(area > 0 ? pts : pts.reverse());
}

// Offsets a diagonal so that its outer edge passes through a given corner: the centre line is
// moved sideways by half the horizontal width of the band.
const halfWidthAlongX = (dx, dy) => (S * Math.hypot(dx, dy)) / Math.abs(dy) / 2;

const letters = {
  T: () => rect(0, 0, 400, S) + rect(200 - S / 2, 0, 200 + S / 2, H),
  A: () => {
    const w = 440;
    // Both legs end in the same flat apex, one leg-width wide, centred on the letter.
    let hw = S / 2;
    for (let i = 0; i < 20; i++) hw = halfWidthAlongX(w / 2 - hw, H);
    const left = band([hw, H], [w / 2, 0], { y: H }, { y: 0 });
    const right = band([w - hw, H], [w / 2, 0], { y: H }, { y: 0 });
    const barTop = 136;
    const xAt = (y) => hw + ((w / 2 - hw) * (H - y)) / H; // centre line of the left leg
    const barBottom = barTop + S * 0.92;
    // The bar follows the legs' centre lines so that none of its corners shows outside them.
    const bar = poly([[xAt(barTop), barTop], [w - xAt(barTop), barTop], [w - xAt(barBottom), barBottom], [xAt(barBottom), barBottom]]);
    return left + right + bar;
  },
  R: () => {
    const w = 400;
    const bowl = 132; // bowl height
    const r = bowl / 2;
    const ri = r - S;
    const outer = `M0 0H${n(w - r)}A${n(r)} ${n(r)} 0 0 1 ${n(w - r)} ${n(bowl)}H0Z`;
    // The counter, wound the other way so it stays open under the non-zero rule.
    const inner = `M${n(S)} ${n(S)}V${n(bowl - S)}H${n(w - r)}A${n(ri)} ${n(ri)} 0 0 0 ${n(w - r)} ${n(S)}Z`;
    const stem = rect(0, 0, S, H);
    let legHw = S / 2;
    for (let i = 0; i < 20; i++) legHw = halfWidthAlongX(w - legHw - 190, H - (bowl - S));
    const leg = band([190, bowl - S], [w - legHw, H], { y: bowl - S }, { y: H });
    return outer + inner + stem + leg;
  },
  N: () => {
    const w = 400;
    let hw = S / 2;
    for (let i = 0; i < 20; i++) hw = halfWidthAlongX(w - 2 * hw, H);
    return rect(0, 0, S, H) + rect(w - S, 0, w, H) + band([hw, 0], [w - hw, H], { y: 0 }, { y: H });
  },
  I: () => rect(0, 0, S, H),
  K: () => {
    const w = 400;
    const joint = 128; // where the arm leaves the stem
    let armHw = S / 2;
    for (let i = 0; i < 20; i++) armHw = halfWidthAlongX(w - armHw - S / 2, joint);
    const arm = band([S / 2, joint], [w - armHw, 0], { x: S / 2 }, { y: 0 });
    // The leg springs from the middle of the arm and runs to the bottom right corner.
    const sx = S / 2 + (w - armHw - S / 2) * 0.3;
    const sy = joint - joint * 0.3;
    let legHw = S / 2;
    for (let i = 0; i < 20; i++) legHw = halfWidthAlongX(w - legHw - sx, H - sy);
    const leg = band([sx, sy], [w - legHw, H], { y: sy }, { y: H });
    return rect(0, 0, S, H) + arm + leg;
  },
};

// Moves every absolute coordinate of a path by dx (the paths above use only M, L, H, V, A, Z).
function shift(d, dx) {
  return d.replace(/([MLHVA])([^MLHVAZ]*)/g, (_, cmd, args) => {
    const v = args.trim().split(/[ ,]+/).map(Number);
    if (cmd === 'V') return cmd + args;
    if (cmd === 'H') return cmd + n(v[0] + dx);
    if (cmd === 'A') return `${cmd}${n(v[0])} ${n(v[1])} ${v[2]} ${v[3]} ${v[4]} ${n(v[5] + dx)} ${n(v[6])}`;
    const out = [];
    for (let i = 0; i < v.length; i += 2) out.push(`${n(v[i] + dx)} ${n(v[i + 1])}`);
    return cmd + out.join(' ');
  });
}


let x = 0;
const paths = [];
for (const ch of 'TARNIK') {
  paths.push(shift(letters[ch](), x));
  x += widths[ch] + gap;
}

const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="2453" height="220" viewBox="0 0 2453 220" fill="#fff">
${paths.map((d) => `  <path d="${d}"/>`).join('\n')}
</svg>
`;
const ts = `// The TARNIK wordmark: one path per letter on a 2453 x 220 box (the same paths as
// public/Logo_Tarnik.svg; both are written by scripts/draw-wordmark.mjs).
export const WORDMARK_VIEWBOX = '0 0 2453 220';
export const WORDMARK_PATHS: readonly string[] = [
${paths.map((d) => `  '${d}',`).join('\n')}
];
`;
const here = (p) => fileURLToPath(new URL(p, import.meta.url));
writeFileSync(here('../public/Logo_Tarnik.svg'), svg);
writeFileSync(here('../src/wordmark.ts'), ts);
console.log(`gap ${gap.toFixed(1)}, ${paths.length} paths`);
