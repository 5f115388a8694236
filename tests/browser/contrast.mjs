// WCAG 2.x contrast of every visible text of a page as drawn: each text's colour
// against the pixels behind it, read from a screenshot taken with all text made
// transparent, so gradients, translucent panels and backdrop filters count as the
// browser paints them. Placeholders of empty inputs count as texts.

/// The texts in the viewport: colour, size, weight, label and their boxes (viewport px).
function collectTexts() {
  const out = [];
  const visible = (el) => {
    const style = getComputedStyle(el);
    return style.visibility === 'visible' && Number(style.opacity) > 0 && !el.closest('[hidden]');
  };
  const inView = (r) => r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth;
  const opacityOf = (el) => {
    let o = 1;
    for (let n = el; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  for (const el of document.querySelectorAll('body *')) {
    const nodes = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (nodes.length > 0 && visible(el)) {
      const rects = [];
      for (const node of nodes) {
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) if (inView(r)) rects.push({ x: r.left, y: r.top, w: r.width, h: r.height });
      }
      const style = getComputedStyle(el);
      if (rects.length > 0) {
        out.push({ label: nodes.map((n) => n.textContent.trim()).join(' ').slice(0, 50), color: style.color, opacity: opacityOf(el),
          size: parseFloat(style.fontSize), weight: Number(style.fontWeight), rects });
      }
    }
    if ((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.placeholder && el.value === '' && visible(el)) {
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      const padX = parseFloat(style.paddingLeft);
      const box = { x: r.left + padX, y: r.top + r.height / 2 - parseFloat(style.fontSize) / 2, w: Math.min(r.width - 2 * padX, 40), h: parseFloat(style.fontSize) };
      if (inView(r)) {
        out.push({ label: `placeholder "${el.placeholder}"`, color: getComputedStyle(el, '::placeholder').color, opacity: opacityOf(el),
          size: parseFloat(style.fontSize), weight: Number(style.fontWeight), rects: [box] });
      }
    }
  }
  return out;
}

/// Worst ratio of each text against the background pixels under its boxes.
async function rateTexts(png, texts) {
  const image = new Image();
  image.src = `data:image/png;base64,${png}`;
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  const scale = image.width / innerWidth;
  const pixel = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  const parse = (c) => {
    pixel.clearRect(0, 0, 1, 1);
    pixel.fillStyle = c;
    pixel.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = pixel.getImageData(0, 0, 1, 1).data;
    return { r, g, b, a: a / 255 };
  };
  const lum = (c) => {
    const ch = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const over = (top, bottom) => ({ r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a), b: top.b * top.a + bottom.b * (1 - top.a) });
  return texts.map((t) => {
    const fg = parse(t.color);
    fg.a *= t.opacity;
    let worst = Infinity;
    for (const r of t.rects) {
      const x0 = Math.max(0, Math.floor(r.x * scale));
      const y0 = Math.max(0, Math.floor(r.y * scale));
      const w = Math.max(1, Math.min(canvas.width - x0, Math.ceil(r.w * scale)));
      const h = Math.max(1, Math.min(canvas.height - y0, Math.ceil(r.h * scale)));
      const data = context.getImageData(x0, y0, w, h).data;
      // The darkest and the lightest pixel under the text bound its contrast.
      let dark = null;
      let light = null;
      for (let i = 0; i < data.length; i += 4) {
        const p = { r: data[i], g: data[i + 1], b: data[i + 2] };
        const l = lum(p);
        if (!dark || l < dark.l) dark = { ...p, l };
        if (!light || l > light.l) light = { ...p, l };
      }
      for (const back of [dark, light]) worst = Math.min(worst, ratio(over(fg, back), back));
    }
    const large = t.size >= 24 || (t.size >= 18.66 && t.weight >= 700);
    return { label: t.label, ratio: Math.round(worst * 100) / 100, need: large ? 3 : 4.5 };
  });
}

/// Every text of `page` (scrolled through, one viewport at a time) as
/// { label, ratio, need }, the worst ratio first.
export async function measurePageContrast(page) {
  const results = [];
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  const step = await page.evaluate(() => innerHeight);
  for (let y = 0; y < height; y += step) {
    await page.evaluate((top) => window.scrollTo(0, top), y);
    const texts = await page.evaluate(collectTexts);
    const hide = await page.addStyleTag({
      content: '*, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; '
        + 'text-shadow: none !important; caret-color: transparent !important; text-decoration-color: transparent !important; }',
    });
    const png = await page.screenshot({ encoding: 'base64' });
    await hide.evaluate((el) => el.remove());
    results.push(...await page.evaluate(rateTexts, png, texts));
  }
  const seen = new Map();
  for (const r of results) if (!seen.has(r.label) || seen.get(r.label).ratio > r.ratio) seen.set(r.label, r);
  return [...seen.values()].sort((a, b) => a.ratio - b.ratio);
}
