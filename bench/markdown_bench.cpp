// Rendering a 50 KB Markdown answer (headings, paragraphs, lists, tables,
// code blocks, links) for the terminal, beside cmark-gfm's own HTML renderer
// on the same text in the same process, so the two can be compared as a
// ratio. markdown_vs_cmark.sh adds the cmark-gfm command for the same text.
//
//   markdown_bench --dump_sample=FILE   writes the sample answer and exits
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "console/markdown.h"

namespace {

// A deterministic answer of at least 50 KB, built from sections that look
// like what models write.
std::string sampleAnswer() {
  std::string md;
  for (int i = 0; md.size() < 50 * 1024; ++i) {
    const std::string n = std::to_string(i);
    md += "## Step " + n + ": update the `handler_" + n + "` module\n\n";
    md +=
        "The **request handler** now validates its input before it touches the store, "
        "which fixes the crash reported in issue #" +
        n +
        ". It also logs *why* a request "
        "was refused, so operators can tell a bad client from a broken server.\n"
        "See [the design notes](https://example.com/docs/design/handlers#section-" +
        n + ") for the background.\n\n";
    md +=
        "- read the body with a size limit\n- parse it as JSON\n  - reject unknown fields\n"
        "  - keep numbers as written\n- [x] add tests\n- [ ] update the changelog\n\n";
    md +=
        "| File | Lines | Change |\n|:-----|------:|:------:|\n"
        "| handler_" +
        n +
        ".go | 120 | validation |\n"
        "| store.go | 48 | ~~retry~~ timeout |\n| 説明.md | 12 | docs |\n\n";
    md += "```go\nfunc Handle" + n +
          "(w http.ResponseWriter, r *http.Request) {\n"
          "\tbody, err := io.ReadAll(io.LimitReader(r.Body, 1<<20))\n"
          "\tif err != nil {\n\t\thttp.Error(w, \"bad request\", 400) // refuse\n\t\treturn\n\t}\n"
          "\t_ = body\n}\n```\n\n";
    md += "> Note: the old behaviour stays available behind a flag for one release.\n\n---\n\n";
  }
  return md;
}

void BM_RenderMarkdown50KB(benchmark::State& state) {
  const std::string md = sampleAnswer();
  auto r = nimbrel::console::NewMarkdownRenderer(98, nimbrel::console::markdownStyle());
  for (auto _ : state) {
    auto out = r->Render(md);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(md.size()));
}
BENCHMARK(BM_RenderMarkdown50KB)->Unit(benchmark::kMicrosecond);

// cmark-gfm parsing the same text with the same extensions and rendering
// HTML, in process: the library's own floor for the work.
void BM_CmarkGfmHtml50KB(benchmark::State& state) {
  const std::string md = sampleAnswer();
  cmark_gfm_core_extensions_ensure_registered();
  const char* names[] = {"table", "strikethrough", "autolink", "tasklist"};
  for (auto _ : state) {
    cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : names) {
      cmark_parser_attach_syntax_extension(p, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(p, md.data(), md.size());
    cmark_node* doc = cmark_parser_finish(p);
    char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(p));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(doc);
    cmark_parser_free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(md.size()));
}
BENCHMARK(BM_CmarkGfmHtml50KB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kDump = "--dump_sample=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kDump.data(), kDump.size()) == 0) {
      std::ofstream(argv[i] + kDump.size(), std::ios::binary) << sampleAnswer();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
