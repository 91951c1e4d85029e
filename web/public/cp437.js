// Code page 437, the host's character set, to and from the Unicode the terminal draws.
// Bytes 1-31 and 127 are the PC's pictures (faces, card suits, arrows, the house) except those a
// terminal acts on: BEL, BS, HT, LF, FF, CR and ESC reach it as such, and NUL stays nothing.
// 128-255 are the letters, box, block and mathematical characters of the PC.

const lowPictures =
  "\0☺☻♥♦♣♠\x07\x08\x09\x0a♂\x0c\x0d♫☼" +
  "►◄↕‼¶§▬↨↑↓→\x1b∟↔▲▼";

const upperHalf =
  "ÇüéâäàåçêëèïîìÄÅ" +
  "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ" +
  "áíóúñÑªº¿⌐¬½¼¡«»" +
  "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐" +
  "└┴┬├─┼╞╟╚╔╩╦╠═╬╧" +
  "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀" +
  "αßΓπΣσµτΦΘΩδ∞φε∩" +
  "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";

// The Unicode character of every byte, by byte value.
export const cp437ToUnicode = Array.from({ length: 256 }, (_, b) =>
  b < 32 ? lowPictures[b] : b === 127 ? "⌂" : b < 128 ? String.fromCharCode(b) : upperHalf[b - 128]);

const unicodeToCp437 = new Map(cp437ToUnicode.map((ch, b) => [ch, b]));

// The text of a run of the host's bytes.
export function cp437Decode(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i++) text += cp437ToUnicode[bytes[i]];
  return text;
}

// The bytes a terminal sends for typed text: Backspace (DEL from the keyboard) as 8, control
// characters (Enter, Tab, Ctrl-X) as themselves, every other character as its CP437 byte; a
// character CP437 does not have is left out.
export function cp437EncodeKeys(text) {
  const out = [];
  for (const ch of text) {
    if (ch === "\x7f") {
      out.push(8);
      continue;
    }
    if (ch < " ") {
      out.push(ch.charCodeAt(0));
      continue;
    }
    const b = unicodeToCp437.get(ch);
    if (b !== undefined) out.push(b);
  }
  return Uint8Array.from(out);
}
