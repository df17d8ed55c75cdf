// Reference runner for the regex adapter test: reads {"cases":[...]} as JSON on stdin and
// prints one result per case, computed by this JavaScript engine's own RegExp.
'use strict';
const input = require('fs').readFileSync(0, 'utf8');
const { cases } = JSON.parse(input);

function matchRecord(m) {
  return {
    index: m.index,
    groups: Array.from(m, (g) => (g === undefined ? null : g)),
    named: m.groups
      ? Object.fromEntries(
          Object.entries(m.groups)
            .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
            .map(([k, v]) => [k, v === undefined ? null : v]))
      : {},
  };
}

function run(c) {
  let re;
  try {
    re = new RegExp(c.pattern, c.flags);
  } catch (e) {
    return { error: 'SyntaxError' };
  }
  switch (c.op) {
    case 'exec': {
      re.lastIndex = c.from || 0;
      const sticky = re.sticky;
      // exec without "g"/"y" ignores lastIndex; emulate a search from `from`.
      const r = new RegExp(re.source, re.flags.includes('g') || sticky ? re.flags : re.flags + 'g');
      r.lastIndex = c.from || 0;
      const m = r.exec(c.input);
      return { match: m ? matchRecord(m) : null };
    }
    case 'all': {
      const r = new RegExp(re.source, re.flags.includes('g') ? re.flags : re.flags + 'g');
      return { matches: Array.from(c.input.matchAll(r), matchRecord) };
    }
    case 'replace':
      return { text: c.input.replace(re, c.replacement) };
    case 'split':
      return { parts: c.input.split(re).map((x) => (x === undefined ? null : x)) };
    default:
      return { error: 'bad op' };
  }
}

// Without the "u" flag JavaScript sees a surrogate pair as two characters, the adapter as
// one; a case on such text is compared only when the "u" flag would not change its result.
function checked(c) {
  const r = run(c);
  if (!c.flags.includes('u') && !r.error && /[\uD800-\uDBFF][\uDC00-\uDFFF]/.test(c.input)) {
    const ru = run(Object.assign({}, c, { flags: c.flags + 'u' }));
    if (JSON.stringify(ru) !== JSON.stringify(r)) return { skip: 'surrogate pair' };
  }
  return /\\ud[89a-f][0-9a-f]{2}/i.test(JSON.stringify(r)) ? { skip: 'unpaired surrogate' } : r;
}

process.stdout.write(JSON.stringify(cases.map(checked)));
