// Reference implementation of the privacy rules in JavaScript, for the differential test
// of services/report_redaction. Reads {"ctx":{...},"cases":[{"fn":..., ...}]} on stdin and
// prints one result per case.
'use strict';

const L = '0-9A-Za-z\\u00AA\\u00B5\\u00BA\\u00C0-\\u00D6\\u00D8-\\u00F6\\u00F8-\\u1FFF\\u2C00-\\u2FFF\\u3040-\\uD7FF\\uF900-\\uFDFF\\uFE70-\\uFEFC';
const A = L.slice(3);
const cls = (s) => s.replace(/⟨L⟩/g, L).replace(/⟨A⟩/g, A);

const GENERIC = new Set(['user', 'admin', 'administrator', 'guest', 'owner', 'pc', 'home', 'default', 'public', 'system', 'localhost', 'workgroup']);
const OWN_EXE = new Set(['sing-box.exe', 'xray.exe', 'trevalune_desktop.exe']);
const FILE_EXT = new Set(['go', 'log', 'json', 'txt', 'exe', 'dll', 'yaml', 'yml', 'conf', 'toml', 'pem', 'crt', 'tmp', 'bak', 'cpp']);
let OWN_DOMAINS = [];
let GO_HOSTS = new Set();
const TLDS = new Set(['com', 'net', 'org', 'ru', 'su', 'рф', 'xn--p1ai', 'ua', 'by', 'kz', 'uz', 'io', 'me', 'co', 'info', 'biz', 'tv', 'cc', 'xyz', 'online', 'site', 'store', 'top', 'pro', 'dev', 'app', 'uk', 'de', 'fr', 'cn', 'jp', 'eu', 'ai', 'gg', 'ly', 'ws', 'cloud', 'shop', 'club', 'live']);
const HIDDEN = '<скрыто>';
const PREFIX = '(?:access_|refresh_|id_|auth_|api_|private_|client_|x-api-)?';
const NAMES = '(?:token|password|passwd|pwd|secret|key|apikey|pbk|sid)';

const secretQuotedRe = new RegExp(`((?:(?<![\\w\\-])${PREFIX}${NAMES}\\s*=|["']${PREFIX}${NAMES}["']\\s*[:=])\\s*)("(?:[^"\\\\\\n]|\\\\.){0,512}"|\\x27(?:[^\\x27\\\\\\n]|\\\\.){0,512}\\x27)`, 'gi');
const linkUserinfoRe = /\b([A-Za-z][A-Za-z0-9+.\-]{1,15}:\/\/)[^\s/@?#<>"\x27]+@(?=[^\s@])/g;
const bareUserinfoRe = /(?<=^|[\s"\x27(<\[{,;=])[^\s:@/<>"\x27\[\]{}(),;=]+:[^\s:@/<>"\x27\[\]{}(),;]+@(?=[^\s@])/g;
const authHeaderRe = /\b(Authorization\s*[:=]\s*)((?:Bearer|Basic|Digest)\s+)?([^\s,;"\x27}\]]+)/gi;
const authSchemeRe = /\b(Bearer|Basic|Digest)\s+([A-Za-z0-9._~+/=\-]{6,})/gi;
const jwtRe = /\beyJ[A-Za-z0-9_\-]{2,}\.[A-Za-z0-9_\-]{2,}(?:\.[A-Za-z0-9_\-]+)?/g;
const secretKvRe = new RegExp(`(?<![\\w\\-])((${PREFIX}${NAMES})\\s*=\\s*["']?)([^\\s&"\\x27,;}\\]#]+)`, 'gi');
const secretColonRe = /(?<![\w\-])((?:x-)?(?:api[_\-]?key|apikey|password|passwd|secret|(?:access_|refresh_|auth_)?token)\s*:\s*)([^\s,;"\x27}\]]+)/gi;
const emailRe = new RegExp(cls('(?<![⟨L⟩_.+\\-])[⟨L⟩_.+\\-]+@(?:[⟨L⟩\\-]+\\.)+(?:xn--[a-z0-9\\-]{1,59}|[⟨A⟩]{2,63})(?![⟨L⟩_\\-])'), 'gi');
const authKeyCharRe = /[0-9+/=]/;
const subTokenRe = /\/sub\/u\/[^/\s?&"']+/g;
const queryValueRe = /([?&][^=&\s"'#?]{1,40}=)[^&\s"'#]+/g;
const exePathRe = new RegExp(cls('(?:[A-Za-z]:[\\\\/][^"\\x27\\n<>|*?:]{0,260}?|(?<![⟨L⟩_.\\-])[⟨L⟩_.\\-]{1,120})\\.exe\\b'), 'gi');
const homeDirRe = /([A-Za-z]:(?:\\\\|\\|\/)Users(?:\\\\|\\|\/)|\/Users\/|\/home\/)([^\\/\s"\x27]+(?: [^\\/\s"\x27]+){0,3}(?=[\\/])|[^\\/\s"\x27]+)/gi;
const hostRe = new RegExp(cls('(?<![⟨L⟩_.-])((?:[⟨L⟩-]+\\.)+(?:xn--[a-z0-9-]{1,59}|[⟨A⟩]{2,63})|(?:\\d{1,3}\\.){3}\\d{1,3})(\\.?)(:\\d{1,5})?(?![⟨L⟩_.-])'), 'gi');
const shareLinkNameRe = /\b[A-Za-z][A-Za-z0-9+.\-]{1,15}:\/\/[^\s#"\x27]*#([^\s"\x27]+)/g;
const nameHostRe = new RegExp(cls('(?<![⟨L⟩.-])((?:[⟨L⟩-]+\\.)+(?:xn--[a-z0-9-]{1,59}|[⟨A⟩]{2,63})|(?:\\d{1,3}\\.){3}\\d{1,3})(\\.?)(:\\d{1,5})?(?![⟨L⟩.-])'), 'gi');
const ipv6Re = /\[[0-9a-f]*:[0-9a-f:]*\](:\d{1,5})?/gi;
const bareIpv6Re = /(?<![\w:.])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?)(?![\w:.])/gi;
const uuidRe = /\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b/g;
const xrayAcceptedRe = /(accepted|rejected)\s+(tcp|udp):(\[[^\]]+\]|[^\s]+):(\d{1,5})/gi;
const xrayEmailRe = /\s+email:\s*\S+/gi;
const crashStartRe = /^\s*(?:panic: |fatal error: )/;
const signalRe = /^\s*\[signal /;
const goroutineRe = /^\s*goroutine \d+ \[[^\]]*\]:/;
const errorLineRe = /\b(?:ERROR|FATAL)\b|\[(?:Error|Fatal)\]|^\s*(?:error|fatal)[: ]/;
const frameFileRe = /^\s+\S.*\.go:\d+/;
const frameFileLooseRe = /^\s*\S+\.go:\d+(?:\s+\+0x[0-9a-fA-F]+)?\s*$/;
const frameFuncRe = new RegExp('^\\s*(?:created by (?:[\\w.\\-]+/)+' + '[\\w\\-]+\\.(?:\\(\\*?[^\\s()]+\\)\\.)?[^\\s()]+' + '(?:\\s+in goroutine \\d+)?|(?:[\\w.\\-]+/)+' + '[\\w\\-]+\\.(?:\\(\\*?[^\\s()]+\\)\\.)?[^\\s()]+' + '\\([0-9a-fA-Fx,{}.?\\s]*\\))\\s*$');
const ipv4AnywhereRe = /\b\d{1,3}(?:\.\d{1,3}){3}\b/g;

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\\/]/g, '\\$&');

function maskPrivateNames(text, names) {
  for (const raw of names) {
    const name = raw.trim();
    if (name.length < 3 || GENERIC.has(name.toLowerCase())) continue;
    const re = new RegExp(cls('(?<![⟨L⟩_])') + escapeRe(name) + cls('(?![⟨L⟩_])'), 'gi');
    text = text.replace(re, '<имя>');
  }
  return text;
}

const looksLikeAuthKey = (v) => v.length >= 32 || (v.length >= 8 && authKeyCharRe.test(v));

function maskSecrets(text) {
  let t = text.replace(secretQuotedRe, (m, g1, g2) => g1 + g2[0] + HIDDEN + g2[0]);
  const hasAt = t.includes('@');
  if (hasAt) {
    t = t.replace(linkUserinfoRe, (m, g1) => g1 + HIDDEN + '@');
    t = t.replace(bareUserinfoRe, () => HIDDEN + '@');
  }
  t = t.replace(authHeaderRe, (m, g1, g2, g3) => (g2 === undefined && !looksLikeAuthKey(g3) ? m : g1 + (g2 || '') + HIDDEN));
  t = t.replace(authSchemeRe, (m, g1, g2) => (looksLikeAuthKey(g2) ? g1 + ' ' + HIDDEN : m));
  t = t.replace(jwtRe, HIDDEN);
  t = t.replace(secretKvRe, (m, g1, g2, g3) => (g2.toLowerCase() === 'key' && !looksLikeAuthKey(g3) ? m : g1 + HIDDEN));
  t = t.replace(secretColonRe, (m, g1, g2) => (looksLikeAuthKey(g2) ? g1 + HIDDEN : m));
  if (hasAt) t = t.replace(emailRe, '<почта>');
  return t;
}

function maskPersonalLinks(text) {
  return text.replace(subTokenRe, '/sub/u/<личная ссылка>').replace(queryValueRe, (m, g1) => g1 + HIDDEN);
}

function maskPrograms(text) {
  return text.replace(exePathRe, (m) => {
    const name = m.slice(Math.max(m.lastIndexOf('\\'), m.lastIndexOf('/')) + 1).toLowerCase();
    return OWN_EXE.has(name) || name.startsWith('trevalune-setup') ? m : '<программа>';
  });
}

const maskHomeDir = (text) => text.replace(homeDirRe, (m, g1) => g1 + '<имя>');
const maskUuids = (text) => text.replace(uuidRe, '<id>');

function bareHost(h) {
  h = h.trim().toLowerCase();
  if (h.length >= 2 && h.startsWith('[') && h.endsWith(']')) h = h.slice(1, -1);
  if (h.endsWith('.')) h = h.slice(0, -1);
  return h;
}

function isOwn(host) {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '127.0.0.1' || h.startsWith('127.')) return true;
  return OWN_DOMAINS.some((d) => h === d || h.endsWith('.' + d));
}

function looksLikeFile(name) {
  const i = name.lastIndexOf('.');
  return i >= 0 && FILE_EXT.has(name.slice(i + 1).toLowerCase());
}

const hexish = (s) => /[0-9a-f]/.test(s);

function maskHosts(text, nodes) {
  const hostFor = (m, host, dot, port) => {
    const suffix = dot + (port || '');
    if (nodes.has(host.toLowerCase())) return '<node>' + suffix;
    if (!isOwn(host) && !looksLikeFile(host)) return '<host>' + suffix;
    return m;
  };
  // In a share link's name "_" separates words, so a host may touch it (e.g. "#de.example.com_fast").
  let t = text.replace(shareLinkNameRe, (m, name) => m.slice(0, m.length - name.length) + name.replace(nameHostRe, hostFor));
  t = t.replace(hostRe, hostFor);
  t = t.replace(ipv6Re, (m, port) => {
    if (m.startsWith('[::1]')) return m;
    const inner = m.slice(1, m.indexOf(']')).toLowerCase();
    return (nodes.has(inner) ? '<node>' : '<host>') + (port || '');
  });
  return t.replace(bareIpv6Re, (m) => {
    if (m === '::' || m === '::1' || !hexish(m)) return m;
    return nodes.has(m.toLowerCase()) ? '<node>' : '<host>';
  });
}

function redactEngineLine(line, ctx) {
  let t = line;
  if (ctx.privateNames.length) t = maskPrivateNames(t, ctx.privateNames);
  t = maskSecrets(t);
  t = maskPersonalLinks(t);
  t = maskPrograms(t);
  t = maskHomeDir(t);
  t = maskHosts(t, new Set(ctx.nodeHosts.map(bareHost)));
  return maskUuids(t);
}

function classifyDestination(d) {
  if (d.length >= 2 && d.startsWith('[') && d.endsWith(']')) d = d.slice(1, -1);
  const m = /^(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}$/.exec(d);
  if (m) {
    const a = Number(m[1]), b = Number(m[2]);
    if (a === 127) return d;
    if (a === 198 && (b === 18 || b === 19)) return '<подставной>';
    return '<адрес>';
  }
  if (!d.includes(':')) return isOwn(d) ? d : '<имя>';
  if (d.toLowerCase() === '::1') return d;
  const head = d.slice(0, d.indexOf(':'));
  if (head && /^[0-9a-f]+$/i.test(head) && (parseInt(head, 16) & ~0x3f) === 0xfc00) return '<подставной>';
  return '<адрес>';
}

function redactLogLineForDisk(line) {
  let t = line.replace(xrayAcceptedRe, (m, w, p, d, port) => `${w} ${p}:${classifyDestination(d)}:${port}`);
  t = t.replace(xrayEmailRe, '');
  return redactEngineLine(t, { nodeHosts: [], privateNames: [] });
}

// Errors, crash heads and reports
function clipRawDetail(text) {
  if (text.length <= 16384) return text;
  const cut = text.slice(0, 16384);
  if (' \t\n\r'.includes(text[16384])) return cut;
  let k = cut.length - 1;
  while (k >= 0 && !' \t\n\r'.includes(cut[k])) k--;
  return k <= 0 ? cut : cut.slice(0, k);
}

function isStackFrameLine(line) {
  if (line.length > 1024) return false;
  if (line.includes('://')) return false;
  if (new RegExp(ipv4AnywhereRe.source).test(line)) return false;
  if (frameFileLooseRe.test(line)) return true;
  if (frameFuncRe.test(line)) return !line.includes(':');
  return false;
}

const startsUpper = (s) => s.length > 0 && s[0] !== s[0].toLowerCase() && s[0] === s[0].toUpperCase();
const isCallSite = (t, p) => t[p] === '(' || (t[p] === ' ' && t[p + 1] === '(');

function maskHostsInFrame(text) {
  let t = text.replace(ipv4AnywhereRe, '<host>');
  t = t.replace(ipv6Re, (m, port) => (m.startsWith('[::1]') ? m : '<host>' + (port || '')));
  t = t.replace(bareIpv6Re, (m) => (m === '::' || m === '::1' || !hexish(m) ? m : '<host>'));
  const before = t;
  return before.replace(hostRe, (m, host, dot, port, offset) => {
    const suffix = dot + (port || '');
    if (looksLikeFile(host) || isOwn(host)) return m;
    const after = offset + m.length;
    if (before[after] === '/') return GO_HOSTS.has(host.toLowerCase()) ? m : '<host>' + suffix;
    if (port === undefined) {
      const last = host.slice(host.lastIndexOf('.') + 1);
      if (!TLDS.has(last.toLowerCase())) return m;
      if (isCallSite(before, after) && (startsUpper(host) || startsUpper(last))) return m;
    }
    return '<host>' + suffix;
  });
}

function maskNodeHostsInFrame(text, nodeHosts) {
  const seen = new Set();
  for (const h of nodeHosts) {
    const host = bareHost(h);
    if (!host || seen.has(host)) continue;
    seen.add(host);
    text = text.replace(new RegExp('(?<![\\w.\\-])' + escapeRe(host) + '(?![\\w\\-]|\\.[\\w\\-])', 'gi'), '<node>');
  }
  return text;
}

function redactFrame(line, ctx) {
  let t = line;
  if (ctx.privateNames.length) t = maskPrivateNames(t, ctx.privateNames);
  t = maskSecrets(t);
  if (ctx.nodeHosts.length) t = maskNodeHostsInFrame(t, ctx.nodeHosts);
  t = maskHomeDir(t);
  t = maskHostsInFrame(t);
  return maskUuids(t);
}

function redactErrorDetail(text, ctx, max) {
  const lines = clipRawDetail(text).split('\n').map((l) => (isStackFrameLine(l) ? redactFrame(l, ctx) : redactEngineLine(l, ctx)));
  let out = maskUuids(lines.join('\n')).trim();
  if (out.length > max) out = out.slice(0, max - 1) + '…';
  return out;
}

const isMarker = (r) => r.startsWith('__trevalune_');

function engineCrashHead(rawLines, ctx) {
  const lines = rawLines.map((l) => l.trimEnd());
  const a = lines.findIndex((l) => crashStartRe.test(l));
  let g = -1;
  for (let k = a >= 0 ? a : 0; k < lines.length; k++) if (goroutineRe.test(lines[k])) { g = k; break; }
  if (a < 0 && g < 0) return null;
  const head = [];
  if (a >= 0) {
    head.push(redactEngineLine(lines[a].trim(), ctx));
    if (a + 1 < lines.length && signalRe.test(lines[a + 1])) head.push(redactEngineLine(lines[a + 1].trim(), ctx));
  } else {
    const e = lines.slice(0, g).find((l) => errorLineRe.test(l));
    if (e !== undefined && e.trim()) head.push(redactEngineLine(e.trim(), ctx));
  }
  if (g >= 0) {
    for (let k = g + 1; k < lines.length; k++) {
      const l = lines[k];
      if (!l.trim()) break;
      if (frameFileRe.test(l)) continue;
      if (l.trim().startsWith('panic(') || l.trim().startsWith('runtime.')) continue;
      head.push(redactFrame(l.trim(), ctx));
      if (k + 1 < lines.length && frameFileRe.test(lines[k + 1])) head.push(redactFrame(lines[k + 1].trim(), ctx));
      break;
    }
  }
  return head.length ? head.join('\n') : null;
}

function crashDetail(head, reason, rawLines, ctx, max) {
  if (head.length >= max) return head.slice(0, max - 1) + '…';
  const parts = [head];
  let c = head.length;
  if (reason != null && reason.trim() && !isMarker(reason)) {
    const r = maskUuids(redactEngineLine(reason, ctx)).trim();
    if (!(head.includes(r) || head.length + r.length + 1 > max)) { parts.push(r); c = head.length + r.length + 1; }
  }
  const lines = rawLines.map((l) => l.trim());
  let s = lines.findIndex((l) => crashStartRe.test(l));
  if (s < 0) s = lines.findIndex((l) => goroutineRe.test(l));
  const taken = [];
  for (let k = s - 1; k >= 0; k--) {
    if (!lines[k].trim()) continue;
    const r = maskUuids(redactEngineLine(lines[k].trim(), ctx));
    if (head.includes(r)) continue;
    c += r.length + 1;
    if (c > max) break;
    taken.unshift(r);
  }
  return parts.concat(taken).join('\n');
}

function engineFailureDetail(reason, lines, ctx, max) {
  const head = engineCrashHead(lines, ctx);
  if (head != null) return crashDetail(head, reason, lines, ctx, max);
  const rl = lines.map((l) => maskUuids(redactEngineLine(l, ctx)).trim()).filter((l) => l);
  const R = reason == null || reason === '' || isMarker(reason) ? '' : maskUuids(redactEngineLine(reason, ctx)).trim();
  if (R.length >= max) return R.slice(R.length - max);
  if (!R && !rl.length) return null;
  let c = R ? R.length + 1 : 0;
  const taken = [];
  for (let k = rl.length - 1; k >= 0; k--) {
    const l = rl[k];
    if (l === R) continue;
    const cost = l.length + (taken.length ? 1 : 0) + c;
    if (cost > max) {
      if (!taken.length) {
        if (!R) taken.unshift(l.slice(Math.max(0, l.length - max)));
        else if (max - c >= 40) taken.unshift(l.slice(Math.max(0, l.length - (max - c))));
      }
      break;
    }
    taken.unshift(l);
    c = cost;
  }
  return (R ? [R] : []).concat(taken).join('\n');
}

const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
OWN_DOMAINS = input.ownDomains;
GO_HOSTS = new Set(input.goModuleHosts);
const out = input.cases.map((c) => {
  const ctx = c.ctx || { nodeHosts: [], privateNames: [] };
  switch (c.fn) {
    case 'redactEngineLine': return redactEngineLine(c.text, ctx);
    case 'redactLogLineForDisk': return redactLogLineForDisk(c.text);
    case 'maskSecrets': return maskSecrets(c.text);
    case 'maskPersonalLinks': return maskPersonalLinks(c.text);
    case 'maskHomeDir': return maskHomeDir(c.text);
    case 'maskUuids': return maskUuids(c.text);
    case 'redactFrame': return redactFrame(c.text, ctx);
    case 'redactErrorDetail': return redactErrorDetail(c.text, ctx, c.max);
    case 'engineCrashHead': return engineCrashHead(c.lines, ctx);
    case 'engineFailureDetail': return engineFailureDetail(c.reason, c.lines, ctx, c.max);
    default: return { error: 'bad fn' };
  }
});
process.stdout.write(JSON.stringify(out));
