// JSON re-indented token by token: numbers, strings and the order of keys stay as written.

/** Deeper nesting, or a longer result, is shown as it came. */
export const MAX_DEPTH = 512;
export const MAX_OUTPUT = 32 * 1024 * 1024;

type Expect = "value" | "value-or-close" | "key" | "key-or-close" | "colon" | "comma-or-close" | "end";
type Frame = { close: "}" | "]"; count: number };

const isWhite = (c: number) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
const isHex = (c: number) => isDigit(c) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);

/** The end of the string token that starts at `i` (a quote), or -1. */
function stringEnd(text: string, i: number): number {
  for (let j = i + 1; j < text.length; j++) {
    const c = text.charCodeAt(j);
    if (c === 0x22) return j + 1;
    if (c < 0x20) return -1;
    if (c !== 0x5c) continue;
    const e = text[++j];
    if (e === "u") {
      for (let k = 1; k <= 4; k++) if (!isHex(text.charCodeAt(j + k))) return -1;
      j += 4;
    } else if (e === undefined || !'"\\/bfnrt'.includes(e)) return -1;
  }
  return -1;
}

/** The end of the number token that starts at `i`, or -1. */
function numberEnd(text: string, i: number): number {
  let j = i;
  if (text[j] === "-") j++;
  if (text[j] === "0") j++;
  else if (isDigit(text.charCodeAt(j))) while (isDigit(text.charCodeAt(j))) j++;
  else return -1;
  if (text[j] === ".") {
    if (!isDigit(text.charCodeAt(++j))) return -1;
    while (isDigit(text.charCodeAt(j))) j++;
  }
  if (text[j] === "e" || text[j] === "E") {
    j++;
    if (text[j] === "+" || text[j] === "-") j++;
    if (!isDigit(text.charCodeAt(j))) return -1;
    while (isDigit(text.charCodeAt(j))) j++;
  }
  return j;
}

/**
 * `text` laid out as JSON.stringify(value, null, 2) lays it out, when the whole text is one JSON
 * value; null otherwise. Only white space changes: a number beyond a double's precision, a
 * string's escapes, a repeated key and the order of keys reach the reader as sent.
 */
export function reindentJson(text: string): string | null {
  const out: string[] = [];
  const indents = [""];
  const stack: Frame[] = [];
  let length = 0;
  let expect = "value" as Expect;
  let i = 0;

  const emit = (s: string) => {
    out.push(s);
    length += s.length;
  };
  const newline = () => {
    const depth = stack.length;
    while (indents.length <= depth) indents.push(indents[indents.length - 1] + "  ");
    emit("\n");
    emit(indents[depth]);
  };
  const valueDone = () => {
    const top = stack.at(-1);
    if (!top) expect = "end";
    else {
      top.count++;
      expect = "comma-or-close";
    }
  };
  const close = () => {
    const frame = stack.pop()!;
    i++;
    if (frame.count > 0) newline();
    emit(frame.close);
    valueDone();
  };

  while (i < text.length) {
    const code = text.charCodeAt(i);
    if (isWhite(code)) {
      i++;
      continue;
    }
    if (length > MAX_OUTPUT) return null;
    const c = text[i];
    const top = stack.at(-1);
    switch (expect) {
      case "end":
        return null;
      case "colon":
        if (c !== ":") return null;
        i++;
        emit(": ");
        expect = "value";
        break;
      case "comma-or-close":
        if (c === top!.close) close();
        else if (c === ",") {
          i++;
          emit(",");
          expect = top!.close === "}" ? "key" : "value";
        } else return null;
        break;
      case "key-or-close":
      case "key": {
        if (expect === "key-or-close" && c === "}") {
          close();
          break;
        }
        if (c !== '"') return null;
        const end = stringEnd(text, i);
        if (end < 0) return null;
        newline();
        emit(text.slice(i, end));
        i = end;
        expect = "colon";
        break;
      }
      case "value-or-close":
      case "value": {
        if (expect === "value-or-close" && c === "]") {
          close();
          break;
        }
        if (top?.close === "]") newline();
        if (c === "{" || c === "[") {
          if (stack.length >= MAX_DEPTH) return null;
          i++;
          emit(c);
          stack.push({ close: c === "{" ? "}" : "]", count: 0 });
          expect = c === "{" ? "key-or-close" : "value-or-close";
          break;
        }
        let end = -1;
        if (c === '"') end = stringEnd(text, i);
        else if (c === "-" || isDigit(code)) end = numberEnd(text, i);
        else for (const word of ["true", "false", "null"]) if (text.startsWith(word, i)) end = i + word.length;
        if (end < 0) return null;
        emit(text.slice(i, end));
        i = end;
        valueDone();
        break;
      }
    }
  }
  return expect === "end" ? out.join("") : null;
}
