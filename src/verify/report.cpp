// Tested by tests/verify/verify_test.cpp.
#include "verify/report.h"

#include <algorithm>
#include <memory>

#include "common/format.h"
#include "common/jsonout.h"
#include "common/utf8.h"
#include "platform/osfile.h"
#include "verify/logfile.h"
#include "verify/summary.h"

namespace wl::verify {

namespace {

// Rows of collected items beyond this many are counted, not listed; withheld
// and failed ones are always listed.
constexpr size_t kMostCollectedRows = 20000;
// The problems table stops at this many rows and the rest are given as a number under it, so an
// archive damaged throughout still gives a page that opens.
constexpr size_t kMostProblemRows = 500;
// Upper limit on bars in the chart, which also bounds its height: 25 bars of 20 pixels plus 10
// give 510.
constexpr size_t kChartBars = 25;

// Makes text fit for both element content and quoted attributes, which is why both kinds of quote
// are replaced along with the ampersand and the angle brackets. Text taken from the archive has to
// pass through here before it joins the page. The input is sanitized first and escaped second.
// Going byte by byte is fine in UTF-8, because the bytes of a multi-byte character are all above
// the ASCII range and match no case.
std::string esc(std::string_view raw) {
    std::string s = utf8::sanitize(raw);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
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

// Writes a number with a comma between groups of three digits, counted from the right. For 1234567
// there are 7 digits, so commas go in before index 1 (6 digits left) and index 4 (3 left), giving
// 1,234,567. The test for i above 0 keeps 123456 from starting with a comma.
std::string num(uint64_t v) {
    std::string d = std::to_string(v), out;
    for (size_t i = 0; i < d.size(); i++) {
        if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

// Gives a null Json when the summary is absent and also when its text does not parse, so callers
// need one is_object or is_array test for both cases. The false argument turns parse exceptions
// off: a damaged summary costs its part of the report, not the whole report.
Json summaryJson(const Outcome& o, const std::string& name) {
    auto it = o.summaries.find(name);
    if (it == o.summaries.end()) return Json();
    Json j = Json::parse(it->second, nullptr, false);
    return j.is_discarded() ? Json() : j;
}

// Reads a field for display. A missing key, a null and a parent that is no object all give an
// empty string; a string comes back without its JSON quotes, and other values as JSON text, so a
// boolean reads true or false. The result is not escaped yet.
std::string str(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// The lines "key: value" of the version record.
std::vector<std::pair<std::string, std::string>> versionLines(const Outcome& o) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = o.summaries.find("summary/collector_version.txt");
    if (it == o.summaries.end()) return out;
    size_t pos = 0;
    const std::string& t = it->second;
    // The last line may lack its newline: pos then jumps to the end of the text, which ends the
    // loop after that line is handled.
    while (pos < t.size()) {
        size_t nl = t.find('\n', pos);
        std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? t.size() : nl + 1;
        // The split is at the first colon and space, so a value may contain more of them: "a: b:
        // c" gives key a and value "b: c". Lines without the separator are passed over. Order and
        // repeated keys are kept.
        size_t c = line.find(": ");
        if (c == std::string::npos) continue;
        out.emplace_back(line.substr(0, c), line.substr(c + 2));
    }
    return out;
}

// Returns the first match when a key is repeated, and an empty string when there is none, so an
// absent key and an empty value look the same to the caller.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& kv, const std::string& k) {
    for (const auto& [a, b] : kv)
        if (a == k) return b;
    return {};
}

// The s- classes must agree with what statusClass makes of the status texts; a status without a
// rule here keeps the plain grey tag.
const char* kStyle = R"(
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;margin:0;color:#1d2330;background:#f4f6f9}
header{background:#1d2a3a;color:#fff;padding:18px 28px}
header h1{margin:0;font-size:22px}header p{margin:4px 0 0;color:#c9d3e0}
main{padding:18px 28px;max-width:1400px}
section{background:#fff;border:1px solid #dde3ea;border-radius:6px;padding:14px 18px;margin:0 0 18px}
h2{font-size:17px;margin:0 0 10px}h3{font-size:15px;margin:14px 0 6px}
table{border-collapse:collapse;width:100%;font-size:13px}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #e8ecf1;vertical-align:top}
th{background:#f0f3f7;position:sticky;top:0}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
td.w{word-break:break-all}
.verdict{font-size:18px;font-weight:700;padding:10px 14px;border-radius:5px;display:inline-block}
.ok{background:#e3f4e8;color:#17622e}.bad{background:#fbe6e6;color:#9b1c1c}
.figs{display:flex;flex-wrap:wrap;gap:10px;margin:10px 0 0}
.fig{border:1px solid #dde3ea;border-radius:5px;padding:8px 12px;min-width:120px}
.fig b{display:block;font-size:20px}.fig span{color:#5b6675;font-size:12px}
.tag{display:inline-block;border-radius:3px;padding:0 6px;font-size:12px;background:#e8ecf1}
.s-collected,.s-ran,.s-listed{background:#e3f4e8}.s-withheld,.s-not-run{background:#fff3d6}
.s-failed,.s-timed-out,.s-interrupted,.s-truncated,.s-unreadable{background:#fbe6e6}
.controls{display:flex;gap:8px;flex-wrap:wrap;margin:0 0 8px}
.controls input{flex:1;min-width:220px;padding:5px 8px}.controls select{padding:5px}
.scroll{max-height:560px;overflow:auto;border:1px solid #e8ecf1}
.muted{color:#5b6675}svg text{font:12px system-ui,Arial,sans-serif}
)";

// Filters the rows of every table whose id is given in data-table of a
// control: free text over the row, plus the exact values of the selects.
const char* kScript = R"(
function wlFilter(id){
  var q=(document.getElementById(id+'-q')||{value:''}).value.toLowerCase();
  var sels=document.querySelectorAll('select[data-table="'+id+'"]');
  var rows=document.getElementById(id).tBodies[0].rows, shown=0;
  for(var i=0;i<rows.length;i++){
    var r=rows[i], ok=!q||r.textContent.toLowerCase().indexOf(q)>=0;
    for(var j=0;ok&&j<sels.length;j++){var v=sels[j].value;if(v&&r.getAttribute('data-'+sels[j].name)!==v)ok=false;}
    r.style.display=ok?'':'none'; if(ok)shown++;
  }
  var c=document.getElementById(id+'-count'); if(c)c.textContent=shown+' shown';
}
)";

// Turns a status into its class name in kStyle by replacing spaces, since a space in a class
// attribute would separate two classes: "timed out" becomes s-timed-out.
std::string statusClass(const std::string& s) {
    std::string c = "s-";
    for (char ch : s) c += ch == ' ' ? '-' : ch;
    return c;
}

// One tile of the row of figures under the verdict. Both texts are escaped here, so callers pass
// them raw.
std::string figure(const std::string& value, const std::string& label) {
    return "<div class=\"fig\"><b>" + esc(value) + "</b><span>" + esc(label) + "</span></div>";
}

// Builds the search box, the selects and the counter of one table. The ids are a contract with
// wlFilter: it finds the box as id-q, the counter as id-count and the selects by data-table. A
// select's name must also exist as a data- attribute on the table's rows. The id and the names are
// placed into attributes and script as they stand, so callers pass fixed literals; the option
// values are escaped.
std::string controls(const std::string& id,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& selects) {
    std::string h = "<div class=\"controls\"><input type=\"search\" id=\"" + id +
                    "-q\" placeholder=\"Search\" oninput=\"wlFilter('" + id + "')\">";
    for (const auto& [name, values] : selects) {
        // The first option has an empty value, which wlFilter takes as no restriction.
        h += "<select name=\"" + name + "\" data-table=\"" + id + "\" onchange=\"wlFilter('" + id +
             "')\"><option value=\"\">every " + esc(name) + "</option>";
        for (const auto& v : values) h += "<option>" + esc(v) + "</option>";
        h += "</select>";
    }
    h += "<span class=\"muted\" id=\"" + id + "-count\"></span></div>";
    return h;
}

// Appends the verdict, the key figures, the archive's facts and the problems table. The wording
// follows o.verified(), so the page and the outcome cannot disagree about the verdict.
void verdictSection(const Outcome& o, std::string& h) {
    h += "<section id=\"verification\"><h2>Verification</h2>";
    if (o.verified()) {
        // The paragraph opened here is closed by the next statement, which claims agreement with
        // the log only if a log was read.
        h += "<div class=\"verdict ok\" id=\"verdict\">VERIFIED</div><p>Every entry authenticated and inflated, every "
             "record parsed, every file record's MD5, SHA-1 and SHA-256 match the stored contents";
        h += o.logRead ? ", and the archive's SHA-256, size and entry counts match the log.</p>" : ".</p>";
    } else {
        h += "<div class=\"verdict bad\" id=\"verdict\">NOT VERIFIED</div>";
    }
    h += "<div class=\"figs\">";
    h += figure(num(o.scan.entries), "entries checked");
    // Both counts are unsigned, so this relies on brokenEntries being no larger than the number of
    // entries scanned.
    h += figure(num(o.scan.entries - o.brokenEntries), "read back intact");
    h += figure(num(o.records), "records");
    h += figure(num(o.digestsChecked), "file digests matched");
    h += figure(num(o.problems.size()), "problems");
    h += figure(byteText(o.scan.fileSize), "archive size");
    h += "</div>";
    h += "<table><tr><th>Archive</th><td class=\"w\" id=\"archive-path\">" + esc(o.archive) + "</td></tr>";
    h += "<tr><th>SHA-256</th><td class=\"w\" id=\"archive-sha256\">" + esc(o.scan.sha256) + "</td></tr>";
    h += "<tr><th>Size</th><td id=\"archive-size\">" + num(o.scan.fileSize) + " bytes</td></tr>";
    h += "<tr><th>Central directory</th><td>" +
         std::string(o.scan.centralDirectory
                         ? "present, " + num(o.scan.directoryEntries) + " entries"
                         : "MISSING: the archive was not closed (forced exit) or the copy was cut; its entries were "
                           "read from their local headers") +
         "</td></tr>";
    // Joined as "name count" pairs with commas. The text is collected raw and escaped once as a
    // whole when it is put in the cell.
    std::string folders;
    for (const auto& [k, v] : o.folders) folders += (folders.empty() ? "" : ", ") + k + " " + num(v);
    h += "<tr><th>Entries by folder</th><td id=\"entry-folders\">" + esc(folders) + "</td></tr>";
    std::string types;
    for (const auto& [k, v] : o.recordTypes) types += (types.empty() ? "" : ", ") + k + " " + num(v);
    h += "<tr><th>Records by type</th><td id=\"record-types\">" + esc(types) + "</td></tr>";
    // A log path that was given is shown even if the log could not be read; the noted digest and
    // the count line each need their own line to have been found in it.
    if (!o.logPath.empty()) {
        h += "<tr><th>Log</th><td class=\"w\">" + esc(o.logPath);
        if (o.logRead && o.log.archiveLine)
            h += "<br>notes SHA-256 " + esc(o.log.sha256) + ", " + num(o.log.size) + " bytes";
        if (o.logRead && o.log.countLine) h += "<br>" + esc(o.log.countText);
        h += "</td></tr>";
    }
    h += "</table>";
    if (!o.problems.empty()) {
        h += "<h3>Problems</h3><table id=\"problems\"><thead><tr><th>Kind</th><th>Where</th><th>Problem</th></tr>"
             "</thead><tbody>";
        size_t n = 0;
        for (const auto& p : o.problems.list()) {
            // The count is compared before it is raised, so exactly 500 rows are written. With 620
            // problems the loop leaves at the 501st and the note below says 120 more.
            if (n++ == kMostProblemRows) break;
            h += "<tr><td><span class=\"tag s-failed\">" + esc(p.kind) + "</span></td><td class=\"w\">" + esc(p.where) +
                 "</td><td>" + esc(p.message) + "</td></tr>";
        }
        h += "</tbody></table>";
        if (o.problems.size() > kMostProblemRows)
            h += "<p class=\"muted\">" + num(o.problems.size() - kMostProblemRows) +
                 " more problems: see the console summary.</p>";
    }
    h += "</section>";
}

// Appends the host, the times, how the run ended and the version record. It draws on several
// sources, each of which may be absent after a forced exit, so each value has a fallback or stays
// blank.
void runSection(const Outcome& o, std::string& h) {
    auto version = versionLines(o);
    Json service = summaryJson(o, "summary/server_service.json");
    std::string start = lookup(version, "started_utc");
    // The version record's start time is preferred; the Server service's start check stands in
    // when the record or its started_utc line is missing.
    if (start.empty() && service.is_object() && service.contains("start")) start = str(service["start"], "time");
    std::string end = service.is_object() && service.contains("end") ? str(service["end"], "time") : "";
    std::string state;
    // The order of these tests matters, strongest evidence first. Without a central directory the
    // archive was not closed, whatever else is known; an interrupted run did close it, so it must
    // be told apart before the log's final count is taken as a sign of completion. The last case
    // says only that the final line was not seen.
    if (!o.scan.centralDirectory) {
        state = "forced exit: the archive was not closed";
    } else if (o.interrupted) {
        state = "interrupted by a signal; the archive was closed with what was collected (exit status 1)";
    } else if (o.logRead && o.log.countLine) {
        state = "complete: the run closed its archive and logged its final count (exit status 0)";
    } else {
        state = "the archive was closed; the log was not given, so the final line was not seen";
    }
    // Faults are added to the state and do not replace it, since a run can log a critical error
    // and still close its archive.
    if (!o.faults.empty()) state += "; " + num(o.faults.size()) + " critical error(s) logged";
    h += "<section id=\"run\"><h2>Host and run</h2><table>";
    h += "<tr><th>Host</th><td id=\"host\">" + esc(o.host) + "</td></tr>";
    h += "<tr><th>Started (UTC)</th><td id=\"started\">" + esc(start) + "</td></tr>";
    h += "<tr><th>Ended (UTC)</th><td id=\"ended\">" + esc(end) +
         (end.empty() ? "" : " <span class=\"muted\">(the Server service's end check, right before closing)</span>") +
         "</td></tr>";
    h += "<tr><th>Exit state</th><td id=\"exit-state\">" + esc(state) + "</td></tr>";
    h += "<tr><th>Artifacts selected</th><td>" + num(o.definitions.size()) + "</td></tr>";
    h += "</table>";
    for (const auto& f : o.faults) h += "<p class=\"bad\">" + esc(f) + "</p>";
    h += "<h3>Version record</h3><table id=\"version\">";
    if (version.empty()) h += "<tr><td>summary/collector_version.txt is missing</td></tr>";
    for (const auto& [k, v] : version) h += "<tr><th>" + esc(k) + "</th><td class=\"w\">" + esc(v) + "</td></tr>";
    h += "</table>";
    Json sizes = summaryJson(o, "summary/sizes.json");
    // These are the collector's own totals, shown so they can be compared with the figures read
    // back. A missing total counts as 0, while a missing artifact_count falls back to the number
    // of artifacts seen in the archive.
    if (sizes.is_object())
        h += "<p>The collector counted " + num(uint64_t(sizes.value("total_bytes", 0.0))) +
             " bytes (uncompressed) in " + num(uint64_t(sizes.value("entry_count", 0.0))) + " entries from " +
             num(uint64_t(sizes.value("artifact_count", Json(o.artifacts.size())).get<double>())) + " artifacts.</p>";
    h += "</section>";
}

// Draws a horizontal bar chart as inline SVG, largest artifact first. Artifacts without stored
// bytes are left out before sorting, so they count neither as bars nor among the smaller ones not
// drawn.
void chartSection(const Outcome& o, std::string& h) {
    std::vector<std::pair<std::string, uint64_t>> bars;
    for (const auto& [a, st] : o.artifacts)
        if (st.bytes > 0) bars.emplace_back(a, st.bytes);
    std::sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) {
        // Equal sizes are ordered by name, so the same archive gives the same chart each time.
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    size_t n = std::min(bars.size(), kChartBars);
    h += "<section id=\"chart\"><h2>Bytes per artifact</h2>";
    // Returning here also guards the next step, which reads bars[0].
    if (n == 0) {
        h += "<p>No stored contents.</p></section>";
        return;
    }
    uint64_t top = bars[0].second;
    // Pixels: names are right-aligned within the first 330, bars take up to 560, and 110 more are
    // left for the size text after the longest bar, 1000 in all.
    const int label = 330, width = 560, row = 20;
    int height = int(n) * row + 10;
    h += sprintf(
        "<svg id=\"bytes-chart\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\" "
        "aria-label=\"bytes per artifact\">",
        label + width + 110, height, label + width + 110, height);
    for (size_t i = 0; i < n; i++) {
        int y = int(i) * row + 4;
        // Widths are in proportion to the largest bar: with a top of 1,000,000 bytes, 500,000
        // gives 280 pixels. An artifact of 1,000 bytes works out at 0.56, truncated to 0, and is
        // raised to 1 so that it stays visible.
        int w = top ? int(double(bars[i].second) / double(top) * width) : 0;
        if (w < 1) w = 1;
        // The baseline sits 13 pixels below the bar's top, which lines the text up with a bar 15
        // pixels high (row less 5).
        h += sprintf("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>", label - 6, y + 13, esc(bars[i].first));
        h += sprintf(
            "<rect class=\"bar\" data-artifact=\"%s\" data-bytes=\"%d\" x=\"%d\" y=\"%d\" width=\"%d\" "
            "height=\"%d\" fill=\"#3b6ea8\"><title>%s: %d bytes</title></rect>",
            esc(bars[i].first), bars[i].second, label, y, w, row - 5, esc(bars[i].first), bars[i].second);
        h += sprintf("<text x=\"%d\" y=\"%d\">%s</text>", label + w + 6, y + 13, esc(byteText(bars[i].second)));
    }
    h += "</svg>";
    if (bars.size() > n) h += "<p class=\"muted\">" + num(bars.size() - n) + " smaller artifacts not drawn.</p>";
    h += "<p class=\"muted\">Plain bytes of the entries the artifacts' records name (copied files, command outputs), "
         "as read back from the archive.</p></section>";
}

// Appends one row of counts per artifact that has at least one record, then the number of selected
// artifacts that have none.
void artifactsSection(const Outcome& o, std::string& h) {
    h += "<section id=\"artifacts\"><h2>Artifacts</h2>";
    // No selects for this table: its single filter is the search box, which looks at the text of
    // the whole row.
    h += controls("artifact-table", {});
    h += "<div class=\"scroll\"><table id=\"artifact-table\"><thead><tr><th>Artifact</th><th class=\"n\">Records</th>"
         "<th class=\"n\">Collected</th><th class=\"n\">Withheld</th><th class=\"n\">Failed</th><th class=\"n\">Bytes"
         "</th></tr></thead><tbody>";
    for (const auto& [a, st] : o.artifacts) {
        h += "<tr data-artifact=\"" + esc(a) + "\"><td>" + esc(a) + "</td><td class=\"n\">" + num(st.records) +
             "</td><td class=\"n\">" + num(st.collected) + "</td><td class=\"n\">" + num(st.withheld) +
             "</td><td class=\"n\">" + num(st.failed) + "</td><td class=\"n\">" + num(st.bytes) + "</td></tr>";
    }
    h += "</tbody></table></div>";
    // A selected artifact missing from o.artifacts left no record at all. These are counted apart,
    // because the table above cannot show them.
    size_t empty = 0;
    for (const auto& d : o.definitions)
        if (!o.artifacts.count(d)) empty++;
    if (empty)
        h += "<p class=\"muted\">" + num(empty) +
             " selected artifacts produced no record (nothing matched on this host, or their sources are not part of "
             "this program).</p>";
    h += "</section>";
}

// Appends the table with one row per record. The select choices are gathered first from the items
// themselves, so a status or type that does not occur is not offered.
void itemsSection(const Outcome& o, std::string& h) {
    std::vector<std::string> statuses, types, artifacts;
    for (const auto& r : o.items) {
        // The lists hold distinct values and are short, so a linear search does for removing
        // duplicates.
        if (std::find(statuses.begin(), statuses.end(), r.status) == statuses.end()) statuses.push_back(r.status);
        if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
    }
    for (const auto& [a, st] : o.artifacts) artifacts.push_back(a);
    std::sort(statuses.begin(), statuses.end());
    std::sort(types.begin(), types.end());
    h += "<section id=\"items\"><h2>Items</h2><p class=\"muted\">One row per record: what was collected, withheld "
         "or failed, and why.</p>";
    // These three names must match the data-status, data-type and data-artifact attributes written
    // on each row below.
    h += controls("item-table", {{"status", statuses}, {"type", types}, {"artifact", artifacts}});
    h += "<div class=\"scroll\"><table id=\"item-table\"><thead><tr><th>Artifact</th><th>Type</th><th>Item</th>"
         "<th>Status</th><th>Reason</th><th class=\"n\">Bytes</th></tr></thead><tbody>";
    size_t collected = 0, skipped = 0;
    for (const auto& r : o.items) {
        // Only the three good outcomes are subject to the limit; a row with another status is
        // written however many came before. The first 20,000 good rows pass, and from the 20,001st
        // on they are counted in skipped.
        if (r.status == "collected" || r.status == "listed" || r.status == "ran") {
            if (collected++ >= kMostCollectedRows) {
                skipped++;
                continue;
            }
        }
        // The cut at 400 bytes comes before escaping. Done the other way round it could split an
        // entity in the middle, and a character cut in half here still passes through the
        // sanitizing in esc.
        std::string what = r.what.size() > 400 ? r.what.substr(0, 400) + "..." : r.what;
        // The attributes carry the same text as the option values, and the browser undoes the
        // escaping on both sides before wlFilter compares them.
        h += "<tr data-status=\"" + esc(r.status) + "\" data-type=\"" + esc(r.type) + "\" data-artifact=\"" +
             esc(r.artifact) + "\"><td>" + esc(r.artifact) + "</td><td>" + esc(r.type) + "</td><td class=\"w\">" +
             esc(what) + (r.secret ? " <span class=\"tag\">credentials</span>" : "") + "</td><td><span class=\"tag " +
             statusClass(r.status) + "\">" + esc(r.status) + "</span></td><td>" + esc(r.reason) +
             "</td><td class=\"n\">" + (r.bytes ? num(r.bytes) : "") + "</td></tr>";
    }
    h += "</tbody></table></div>";
    if (skipped)
        h += "<p class=\"muted\">" + num(skipped) + " more collected items are not listed (the report lists at most " +
             num(kMostCollectedRows) + ").</p>";
    h += "</section>";
}

// Groups the withheld items by their refusal text and leaves out groups with nothing to show. It
// goes through the items once or twice per group, which keeps their order within each table.
void refusalsSection(const Outcome& o, std::string& h) {
    // The entries must equal the refusal texts stored in the items, and the titles below run in
    // parallel: same length, same order. A new reason needs an entry in both and a higher bound on
    // the loop over g.
    static const char* groups[] = {"links", "cloud-only", "list-only drives", "size caps", "other"};
    static const char* titles[] = {"Links not followed", "Cloud-only files", "Files on list-only drives",
                                   "Files over a size cap", "Other refusals"};
    h += "<section id=\"refusals\"><h2>Refusals by reason</h2>";
    bool any = false;
    for (size_t g = 0; g < 5; g++) {
        std::vector<const ItemRow*> rows;
        for (const auto& r : o.items)
            if (r.status == "withheld" && r.refusal == groups[g]) rows.push_back(&r);
        std::vector<const ItemRow*> caps;
        // Made into a std::string because comparing two char pointers would compare addresses.
        // Records of type size_cap or glob_truncation join this group whatever their status: they
        // tell of a limit that was reached, not of one withheld item.
        if (std::string(groups[g]) == "size caps")
            for (const auto& r : o.items)
                if (r.type == "size_cap" || r.type == "glob_truncation") caps.push_back(&r);
        if (rows.empty() && caps.empty()) continue;
        any = true;
        // The number in the heading counts the withheld items alone; the cap records listed under
        // the same heading are not in it.
        h += "<h3>" + std::string(titles[g]) + " (<span class=\"refusal-count\" data-group=\"" + groups[g] + "\">" +
             num(rows.size()) + "</span>)</h3>";
        h += "<table class=\"refusal\" data-group=\"" + std::string(groups[g]) +
             "\"><thead><tr><th>Artifact</th><th>Item</th><th>Reason</th></tr></thead><tbody>";
        for (const ItemRow* r : rows)
            h += "<tr><td>" + esc(r->artifact) + "</td><td class=\"w\">" + esc(r->what) + "</td><td>" + esc(r->reason) +
                 "</td></tr>";
        for (const ItemRow* r : caps)
            h += "<tr><td>" + esc(r->artifact) + "</td><td class=\"w\">" + esc(r->what) + "</td><td>" + esc(r->reason) +
                 "</td></tr>";
        h += "</tbody></table>";
    }
    if (!any) h += "<p>Nothing was withheld.</p>";
    h += "</section>";
}

// Lists the process records that did not run to a normal end. Every process record counts towards
// the total, so the reader sees how large a share the listed ones are.
void commandsSection(const Outcome& o, std::string& h) {
    h += "<section id=\"commands\"><h2>Commands that timed out, were truncated, interrupted or not run</h2>";
    // Pointers into o.items, good for the length of this call because the outcome is const and is
    // not changed meanwhile.
    std::vector<const ItemRow*> rows;
    size_t ran = 0;
    for (const auto& r : o.items) {
        if (r.type != "process") continue;
        ran++;
        if (r.status == "timed out" || r.status == "truncated" || r.status == "interrupted" || r.status == "not run")
            rows.push_back(&r);
    }
    h += "<p>" + num(ran) + " command and query records; " + num(rows.size()) + " listed here.</p>";
    if (!rows.empty()) {
        h += "<table id=\"command-table\"><thead><tr><th>Artifact</th><th>Command</th><th>Status</th><th>Reason</th>"
             "</tr></thead><tbody>";
        for (const ItemRow* r : rows) {
            // Shortened before escaping for the same reason as in the items table, here at 300
            // bytes.
            std::string what = r->what.size() > 300 ? r->what.substr(0, 300) + "..." : r->what;
            h += "<tr><td>" + esc(r->artifact) + "</td><td class=\"w\">" + esc(what) + "</td><td><span class=\"tag " +
                 statusClass(r->status) + "\">" + esc(r->status) + "</span></td><td>" + esc(r->reason) + "</td></tr>";
        }
        h += "</tbody></table>";
    }
    h += "</section>";
}

// Appends what the summary files say of the drives, the CIM gate and the Server service. Each part
// stands alone: when its summary cannot be used, a sentence says so and the next part still
// appears.
void systemSection(const Outcome& o, std::string& h) {
    h += "<section id=\"system\"><h2>Drives, CIM gate and Server service</h2>";
    Json drives = summaryJson(o, "summary/drives.json");
    h += "<h3>Drives</h3>";
    // The contains test comes before the index because indexing a mutable Json object with an
    // absent key would insert a null there.
    if (drives.is_object() && drives.contains("drives") && drives["drives"].is_array()) {
        h += "<table id=\"drive-table\"><thead><tr><th>Drive</th><th>Type</th><th>File system</th><th>Contents read"
             "</th><th>Device</th><th>Notes</th></tr></thead><tbody>";
        for (const auto& d : drives["drives"]) {
            std::string notes;
            // Fields without a column of their own are gathered as "key: value" notes, so a field
            // added to the summary later still shows up in the report. The names in shown must
            // match the columns filled below.
            for (auto it = d.begin(); it != d.end(); ++it) {
                static const char* shown[] = {"drive", "type", "file_system", "contents_read", "device"};
                if (std::find_if(std::begin(shown), std::end(shown), [&](const char* s) { return it.key() == s; }) !=
                    std::end(shown))
                    continue;
                notes += (notes.empty() ? "" : "; ") + it.key() + ": " +
                         (it->is_string() ? it->get<std::string>() : it->dump());
            }
            h += "<tr><td>" + esc(str(d, "drive")) + "</td><td>" + esc(str(d, "type")) + "</td><td>" +
                 esc(str(d, "file_system")) + "</td><td>" + esc(str(d, "contents_read")) + "</td><td class=\"w\">" +
                 esc(str(d, "device")) + "</td><td class=\"w\">" + esc(notes) + "</td></tr>";
        }
        h += "</tbody></table>";
    } else {
        h += "<p>summary/drives.json is missing.</p>";
    }
    Json cim = summaryJson(o, "summary/cim.json");
    h += "<h3>CIM gate</h3>";
    if (cim.is_object()) {
        h += "<table id=\"cim\"><tr><th>Status</th><td id=\"cim-status\">" + esc(str(cim, "status")) + "</td></tr>";
        h += "<tr><th>Reason</th><td>" + esc(str(cim, "reason")) + "</td></tr>";
        if (cim.contains("probe")) {
            h += "<tr><th>Probe</th><td class=\"w\">" + esc(str(cim["probe"], "query")) + " in " +
                 esc(str(cim["probe"], "namespace"));
            // The error line appears only when the probe recorded one; str gives an empty text for
            // an absent or null field.
            std::string err = str(cim["probe"], "error");
            if (!err.empty()) h += "<br>error: " + esc(err);
            h += "</td></tr>";
        }
        // Both lists get a row even if empty or absent, shown as "none", so the reader sees that
        // the question was asked.
        for (const char* k : {"not_run", "without_cim"}) {
            std::string list;
            if (cim.contains(k) && cim[k].is_array())
                for (const auto& x : cim[k])
                    list += (list.empty() ? "" : ", ") + (x.is_string() ? x.get<std::string>() : x.dump());
            h += "<tr><th>" + std::string(k) + "</th><td>" + (list.empty() ? "none" : esc(list)) + "</td></tr>";
        }
        h += "</table>";
    } else {
        h += "<p>summary/cim.json is missing.</p>";
    }
    Json service = summaryJson(o, "summary/server_service.json");
    h += "<h3>Server service</h3>";
    if (service.is_object()) {
        h += "<table id=\"server-service\"><tr><th>Service</th><td>" + esc(str(service, "service")) + "</td></tr>";
        for (const char* k : {"start", "end"}) {
            // A run that was cut off may hold the start check without the end check, so each is
            // shown only if it is there.
            if (!service.contains(k)) continue;
            h += "<tr><th>" + std::string(k) + "</th><td>" + esc(str(service[k], "state")) + " at " +
                 esc(str(service[k], "time")) + " (decided by " + esc(str(service[k], "decided_by")) + ")</td></tr>";
        }
        h += "<tr><th>Changed</th><td id=\"service-changed\">" + esc(str(service, "changed")) + "</td></tr>";
        h += "<tr><th>Verdict</th><td>" + esc(str(service, "note")) + "</td></tr></table>";
    } else {
        h += "<p>summary/server_service.json is missing.</p>";
    }
    for (const char* name : {"summary/truncations.json", "summary/unreadable_dirs.json"}) {
        Json list = summaryJson(o, name);
        // An absent, unparsable or empty list leaves no heading, unlike the summaries above, whose
        // absence is stated.
        if (!list.is_array() || list.empty()) continue;
        h += "<h3>" + esc(name) + "</h3><table><tbody>";
        for (const auto& x : list) h += "<tr><td class=\"w\">" + esc(x.dump()) + "</td></tr>";
        h += "</tbody></table>";
    }
    h += "</section>";
}

}  // namespace

// Assembles the page in memory by letting each section append to one string. The sections read the
// outcome and share no other state, so their order here is just the order on the page.
std::string reportHtml(const Outcome& o) {
    std::string h;
    // Room for 1 MiB at once, to spare the many small appends repeated copying.
    h.reserve(1 << 20);
    // When no host is known the archive's file name identifies the run in the title and heading.
    std::string host = o.host.empty() ? baseName(o.archive) : o.host;
    // The policy permits inline style and script and blocks every other source but data: images,
    // so the browser itself enforces that the page loads nothing from elsewhere. An external
    // script or style sheet added later would not run under it.
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "script-src 'unsafe-inline'; img-src data:\">"
         "<title>wrackline run " +
         esc(host) + "</title><style>" + kStyle + "</style><script>" + kScript + "</script></head><body>";
    h += "<header><h1>wrackline run of " + esc(host) + "</h1><p>" + esc(baseName(o.archive)) + " &middot; " +
         (o.verified() ? "verified" : "NOT verified") + "</p></header><main>";
    verdictSection(o, h);
    runSection(o, h);
    chartSection(o, h);
    artifactsSection(o, h);
    refusalsSection(o, h);
    commandsSection(o, h);
    systemSection(o, h);
    itemsSection(o, h);
    // Run once at the end, when both tables exist, to fill the "shown" counters before anything is
    // typed.
    h += "</main><script>wlFilter('item-table');wlFilter('artifact-table');</script></body></html>\n";
    return h;
}

Error writeReport(const Outcome& o, const std::string& path) {
    // The page is built before the file is opened, so an existing report is not emptied until
    // there is something to put in its place.
    std::string html = reportHtml(o);
    std::unique_ptr<OSFile> f;
    if (Error err = OSFile::open(path, OSFile::Mode::CreateTruncate, 0644, f)) return err;
    // The file is closed even when the write failed. The write error is the one returned then,
    // being the earlier cause; a close error counts otherwise, as some systems report failed
    // writes only at that point.
    Error err = f->write(html);
    Error cerr = f->close();
    return err ? err : cerr;
}

}  // namespace wl::verify
