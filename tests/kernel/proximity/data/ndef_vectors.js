// Produces NDEF test vectors with the ndef package (npm ndef@0.2.0), once.
const ndef = require('ndef');
const hex = (bytes) => Buffer.from(bytes).toString('hex').toUpperCase();
const protocols = ["", "http://www.", "https://www.", "http://", "https://", "tel:", "mailto:", "ftp://anonymous:anonymous@", "ftp://ftp.", "ftps://", "sftp://", "smb://", "nfs://", "ftp://", "dav://", "news:", "telnet://", "imap:", "rtsp://", "urn:", "pop:", "sip:", "sips:", "tftp:", "btspp://", "btl2cap://", "btgoep://", "tcpobex://", "irdaobex://", "file://", "urn:epc:id:", "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:", "urn:nfc:"];
const out = { generator: "npm ndef 0.2.0 (encodeMessage, uriRecord, mimeMediaRecord, absoluteUriRecord, textRecord, smartPoster)", uri: [], mime: [], absolute: [], text: [], smartPoster: [] };
protocols.forEach((p, code) => {
  const uri = p + "x" + code;
  out.uri.push({ uri, message: hex(ndef.encodeMessage([ndef.uriRecord(uri)])) });
});
out.uri.push({ uri: "nfc" + "a".repeat(300), message: hex(ndef.encodeMessage([ndef.uriRecord("nfc" + "a".repeat(300))])) });
for (const [type, payload] of [["text/plain", "hello"], ["application/vnd.example", "x".repeat(300)]]) {
  out.mime.push({ type, payload: hex(Buffer.from(payload)), message: hex(ndef.encodeMessage([ndef.mimeMediaRecord(type, payload)])) });
}
out.absolute.push({ type: "Windows.chat", payload: hex(Buffer.from("hi")), message: hex(ndef.encodeMessage([ndef.absoluteUriRecord("Windows.chat", "hi")])) });
for (const [text, lang] of [["hello, world", "en"], ["bonjour", "fr-CA"]]) {
  out.text.push({ text, lang, message: hex(ndef.encodeMessage([ndef.textRecord(text, lang)])) });
}
out.smartPoster.push({ uri: "tel:0123", message: hex(ndef.encodeMessage([ndef.smartPoster([ndef.textRecord("call"), ndef.uriRecord("tel:0123")])])) });
out.smartPoster.push({ uri: "https://www.example.org/", message: hex(ndef.encodeMessage([ndef.smartPoster([ndef.uriRecord("https://www.example.org/"), ndef.textRecord("ex")])])) });
console.log(JSON.stringify(out, null, 1));
