/*
 * Holds two HTML pages as constants and fills in the upload page for one device. upload_page
 * copies the template and lets replace_all put the escaped name and the base path in place of the
 * {{NAME}} and {{BASE}} markers. In the browser, add() queues a file, pump() starts up to
 * MAX_PARALLEL of them through send(), and a request that loads or fails calls pump() again for
 * the next.
 */
#include "web/pages.h"

namespace wf {

namespace {

// The search goes on behind the text just put in, so a value that contains `from` is not replaced
// again: turning "a" into "aa" looks next at position 2 and finds nothing. `from` must not be
// empty, because an empty string is found at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// The page sends each file as the raw body of one POST (no form encoding),
// two at a time, and shows each file's progress from the upload events of
// its request.
const std::string_view kUploadPageTemplate = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Send files to {{NAME}}</title>
<style>
:root{--bg:#f4f5f7;--card:#ffffff;--text:#1d1f23;--muted:#6b7280;--line:#d8dbe0;--accent:#2f6fed;--ok:#1f8f4e;--bad:#c62828}
@media (prefers-color-scheme:dark){:root{--bg:#15171b;--card:#1f2227;--text:#e8eaed;--muted:#9aa0a6;--line:#343840;--accent:#6c9cff;--ok:#4cc27f;--bad:#ff6b6b}}
*{box-sizing:border-box}
html,body{margin:0;background:var(--bg);color:var(--text);font:16px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:640px;margin:0 auto;padding:24px 16px 48px}
h1{font-size:1.5em;margin:0 0 4px;overflow-wrap:anywhere}
.sub{color:var(--muted);margin:0 0 20px}
#drop{background:var(--card);border:2px dashed var(--line);border-radius:12px;padding:28px 16px;text-align:center;transition:border-color .15s,background .15s}
#drop.over{border-color:var(--accent)}
#pick{background:var(--accent);color:#fff;border:0;border-radius:8px;padding:12px 22px;font:inherit;font-weight:600;cursor:pointer}
.hint{display:block;color:var(--muted);margin-top:10px}
#input{display:none}
#summary{color:var(--muted);min-height:1.4em;margin:16px 0 8px}
#list{list-style:none;margin:0;padding:0}
.row{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:10px 12px;margin-bottom:8px}
.top{display:flex;gap:12px;align-items:baseline}
.name{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.status{color:var(--muted);white-space:nowrap;font-size:.9em}
.bar{height:3px;background:var(--line);border-radius:2px;margin-top:8px;overflow:hidden}
.fill{height:100%;width:0;background:var(--accent)}
.row.done .bar,.row.failed .bar{display:none}
.row.done .status{color:var(--ok)}
.row.failed .status{color:var(--bad);white-space:normal;text-align:right}
footer{color:var(--muted);font-size:.85em;margin-top:24px;text-align:center}
</style>
</head>
<body>
<main>
<h1>Send files to {{NAME}}</h1>
<p class="sub">They go straight to that device over your local network.</p>
<div id="drop">
<button id="pick" type="button">Choose files</button>
<span class="hint">or drop files here</span>
<input id="input" type="file" multiple>
</div>
<div id="summary" aria-live="polite"></div>
<ul id="list"></ul>
<footer>Wobblefern · Keep this page open until every file says Sent.</footer>
</main>
<script>
"use strict";
const BASE = "{{BASE}}";
const MAX_PARALLEL = 2;
const queue = [];
let running = 0, open = 0, sent = 0, failed = 0;
const $ = (id) => document.getElementById(id);

function size(n) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  const text = i === 0 ? String(n) : (n < 100 ? n.toFixed(1) : Math.round(n).toString());
  return text + " " + units[i];
}

function summary() {
  const parts = [];
  if (open) parts.push(open + " sending");
  if (sent) parts.push(sent + " sent");
  if (failed) parts.push(failed + " failed");
  $("summary").textContent = parts.join(" · ");
}

function addRow(name) {
  const li = document.createElement("li");
  li.className = "row";
  const top = document.createElement("div");
  top.className = "top";
  const label = document.createElement("span");
  label.className = "name";
  label.textContent = name;
  label.title = name;
  const status = document.createElement("span");
  status.className = "status";
  const bar = document.createElement("div");
  bar.className = "bar";
  const fill = document.createElement("div");
  fill.className = "fill";
  bar.appendChild(fill);
  top.append(label, status);
  li.append(top, bar);
  $("list").prepend(li);
  return { li, status, fill };
}

function finish(row, ok, text) {
  row.li.classList.add(ok ? "done" : "failed");
  row.status.textContent = text;
  open--;
  if (ok) sent++; else failed++;
  summary();
}

function add(file) {
  const row = addRow(file.name);
  row.status.textContent = "Waiting…";
  open++;
  queue.push({ file, row });
  summary();
  pump();
}

function refuseFolder(name) {
  const row = addRow(name);
  open++;
  finish(row, false, "Folders can't be sent from a browser. Choose the files inside, or zip the folder.");
}

function pump() {
  while (running < MAX_PARALLEL && queue.length) {
    send(queue.shift());
  }
}

function send(job) {
  const { file, row } = job;
  running++;
  const xhr = new XMLHttpRequest();
  xhr.open("POST", BASE + "/upload?name=" + encodeURIComponent(file.name) + "&size=" + file.size);
  row.status.textContent = "Starting…";
  xhr.upload.onprogress = (e) => {
    row.status.textContent = size(e.loaded) + " of " + size(file.size);
    row.fill.style.width = (file.size ? e.loaded / file.size * 100 : 100) + "%";
  };
  const done = (ok, text) => { running--; finish(row, ok, text); pump(); };
  xhr.onload = () => {
    if (xhr.status === 200) done(true, "Sent ✓");
    else done(false, xhr.responseText || "Failed (" + xhr.status + ")");
  };
  xhr.onerror = () => done(false, "Connection lost. Is the Receive files window still open?");
  xhr.send(file);
}

$("pick").addEventListener("click", () => $("input").click());
$("input").addEventListener("change", () => {
  for (const f of $("input").files) add(f);
  $("input").value = "";
});

let depth = 0;
window.addEventListener("dragenter", (e) => { e.preventDefault(); depth++; $("drop").classList.add("over"); });
window.addEventListener("dragover", (e) => e.preventDefault());
window.addEventListener("dragleave", () => { if (--depth <= 0) { depth = 0; $("drop").classList.remove("over"); } });
window.addEventListener("drop", (e) => {
  e.preventDefault();
  depth = 0;
  $("drop").classList.remove("over");
  const items = e.dataTransfer.items ? Array.from(e.dataTransfer.items) : [];
  const files = Array.from(e.dataTransfer.files);
  files.forEach((f, i) => {
    const entry = items[i] && items[i].webkitGetAsEntry ? items[i].webkitGetAsEntry() : null;
    if (entry && entry.isDirectory) refuseFolder(f.name); else add(f);
  });
});

window.addEventListener("beforeunload", (e) => {
  if (open > 0 && (running > 0 || queue.length > 0)) { e.preventDefault(); e.returnValue = ""; }
});
</script>
</body>
</html>
)PAGE";

// Has no markers to fill in. Adjacent literals join with nothing between them, so a piece that
// breaks off between two words must keep the space at its end. The style sits in an attribute,
// which the policy from response_head lets through with style-src 'unsafe-inline'.
const std::string_view kNothingHerePage =
    "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\">"
    "<title>Wobblefern</title><body style=\"font:16px system-ui,sans-serif;max-width:32em;"
    "margin:3em auto;padding:0 16px\"><h1>Nothing here</h1><p>Type the whole address shown in "
    "Wobblefern's <b>Receive files</b> window, including the part after the slash. The window "
    "has to stay open while you send.</p>";

// Goes through the text once and writes to a new string, so the "&" of an entity just added is not
// escaped again. Text that is already escaped does change ("&lt;" becomes "&amp;lt;"), so each
// value must pass through here once. With both quotes covered, the result also fits in a quoted
// attribute. The bytes of multi-byte UTF-8 characters are 0x80 or higher, match no case and are
// copied unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// `base` must not end in a slash, since the script appends "/upload?name=" to it: "/ab" gives
// "/ab/upload?name=". write_response takes its body as a view, so a caller that passes this string
// on must keep it alive until the writing is done.
std::string upload_page(std::string_view display_name, std::string_view base) {
  std::string page(kUploadPageTemplate);
  // The marker stands in the title and in the heading, so the name goes in twice. Without the
  // escaping, the "<B" in a name such as "A<B" would be read as the start of a tag.
  replace_all(page, "{{NAME}}", html_escape(display_name));
  // Goes in without html_escape because the marker stands inside a script string, where the
  // browser does not decode entities: "&amp;" would stay five characters of the address. `base`
  // must therefore hold nothing that ends or alters a string literal, such as a quote or a
  // backslash.
  replace_all(page, "{{BASE}}", base);
  return page;
}

}  // namespace wf
