// tarnwick du on trees that are too large to read whole: --max-depth, --top and the JSON with
// files; the treemap written to standard output, with a legend of exactly the boxes it draws; and
// the walk's progress on a terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/media_tree.h"
#include "support/tarnwick_process.h"
#include "support/virtual_device.h"

namespace tw_test {
namespace {

ProgramRun succeeds(const std::vector<std::string>& arguments) {
  ProgramRun run = runTarnwick(arguments);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run;
}

// The paths of the listing's lines ("   2.9 MiB  /A/"), in their order.
std::vector<std::string> pathsOf(const std::string& listing) {
  std::vector<std::string> paths;
  const std::regex row(" *[0-9.]+ (B|KiB|MiB)  (/.*)");
  for (const std::string& line : linesOf(listing)) {
    std::smatch parts;
    EXPECT_TRUE(std::regex_match(line, parts, row)) << line;
    paths.push_back(parts[2]);
  }
  return paths;
}

using Paths = std::vector<std::string>;

// Folders of 64 bytes each: / > /A > /A/B > /A/B/f (a file) > /A/big > /top (a file) > /C.
void fillTree(MediaTree& tree) {
  tree.file("A/B/f", 3000 * 1024).file("A/big", 50000).file("C/g", 2000).file("top", 40000);
  tree.file("A/B/C/deep", 100);
}

TEST(TarnwickDu, MaxDepthAndTopListWhatLiesAboveTheirLimits) {
  MediaTree tree;
  fillTree(tree);
  VirtualDevices devices({tree.device()});
  const struct {
    std::vector<std::string> options;
    Paths paths;
  } listings[] = {
      {{"--max-depth", "1"}, {"/", "/A", "/C"}},
      {{"--max-depth", "0"}, {"/"}},
      // A file larger than a folder comes before it; a folder's files count in its size.
      {{"--top", "6"}, {"/", "/A/", "/A/B/", "/A/B/f", "/A/big", "/top"}},
      {{"--top", "3", "--max-depth", "1"}, {"/", "/A/", "/top"}},
  };
  for (const auto& listing : listings) {
    std::vector<std::string> arguments = {"du", kSampleUdid};
    arguments.insert(arguments.end(), listing.options.begin(), listing.options.end());
    const ProgramRun run = succeeds(arguments);
    EXPECT_EQ(pathsOf(run.out), listing.paths) << arguments[2] << "\n" << run.out;
    if (listing.paths.size() > 1 && listing.paths[1] == "/A") {
      EXPECT_EQ(linesOf(run.out)[1], "   3.0 MiB  /A") << "with all that lies below it";
    }
  }
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"--top", "0"}, {"--max-depth", "-1"}, {"--top", "2", "--total"}}) {
    std::vector<std::string> arguments = {"du", kSampleUdid};
    arguments.insert(arguments.end(), wrong.begin(), wrong.end());
    const ProgramRun run = runTarnwick(arguments);
    EXPECT_EQ(run.exitCode, 2) << wrong[0] << " " << wrong[1];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(linesOf(run.err).size(), 2u) << run.err;
  }
}

TEST(TarnwickDu, JsonHoldsTheFilesAndHonoursTheLimits) {
  MediaTree tree;
  fillTree(tree);
  VirtualDevices devices({tree.device()});
  const std::string json = succeeds({"du", kSampleUdid, "--json"}).out;
  const std::string shallow = succeeds({"du", kSampleUdid, "--json", "--max-depth", "1"}).out;
  const std::string top = succeeds({"du", kSampleUdid, "--json", "--top", "4"}).out;
  const struct {
    const std::string& json;
    std::string filter;
    std::string expected;
  } checks[] = {
      {json, "[.. | objects | select(.kind == \"file\") | .path] | sort",
       R"(["/A/B/C/deep","/A/B/f","/A/big","/C/g","/top"])"},
      {json, ".files", R"([{"path":"/top","kind":"file","bytes":40000}])"},
      {json, "[.. | objects | select(.kind == \"folder\") | .path] | sort",
       R"(["/","/A","/A/B","/A/B/C","/C"])"},
      {shallow, "[.. | objects | .path] | sort", R"(["/","/A","/C","/top"])"},
      {shallow, ".children | map(has(\"children\") or has(\"files\"))", "[false,false]"},
      {shallow, "[.bytes, (.children | map(.bytes) | add) + (.files | map(.bytes) | add)]",
       jq(json, "[.bytes, .bytes - 64]")},
      {top, "map([.path, .kind])",
       R"([["/","folder"],["/A","folder"],["/A/B","folder"],["/A/B/f","file"]])"},
  };
  for (const auto& check : checks) {
    EXPECT_EQ(jq(check.json, check.filter), check.expected) << check.filter << "\n" << check.json;
  }
}

struct Box {
  std::string kind;
  std::string fill;
};

// The boxes of a treemap and the swatches of its legend, by the classes it gives them.
struct Picture {
  std::vector<Box> boxes;
  std::vector<Box> swatches;
};

Picture pictureOf(const std::string& svg) {
  Picture picture;
  const std::regex rect("<rect class=\"(swatch )?([a-z]+)\"[^>]* fill=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator();
       ++it) {
    Box box{(*it)[2], (*it)[3]};
    ((*it)[1].matched ? picture.swatches : picture.boxes).push_back(box);
  }
  return picture;
}

// Each swatch in a colour that a box of its kind is drawn in, and each kind drawn in the legend.
void expectLegendOfWhatIsDrawn(const Picture& picture, const std::set<std::string>& kinds) {
  std::map<std::string, std::set<std::string>> drawn;
  for (const Box& box : picture.boxes) {
    if (box.kind != "root") drawn[box.kind].insert(box.fill);
  }
  std::set<std::string> drawnKinds;
  for (const auto& kind : drawn) drawnKinds.insert(kind.first);
  EXPECT_EQ(drawnKinds, kinds);
  std::set<std::string> listed;
  for (const Box& swatch : picture.swatches) {
    listed.insert(swatch.kind);
    EXPECT_EQ(drawn[swatch.kind].count(swatch.fill), 1u) << swatch.kind << " " << swatch.fill;
  }
  EXPECT_EQ(listed, kinds);
}

// A date fixed by SOURCE_DATE_EPOCH for the runs of one scope.
class SourceDateEpoch {
 public:
  explicit SourceDateEpoch(const char* seconds) { setenv("SOURCE_DATE_EPOCH", seconds, 1); }
  ~SourceDateEpoch() { unsetenv("SOURCE_DATE_EPOCH"); }
  SourceDateEpoch(const SourceDateEpoch&) = delete;
  SourceDateEpoch& operator=(const SourceDateEpoch&) = delete;
};

// One tree of small files only (each under 1 % of it: no file has a box of its own), one with
// large files and small ones beside them.
TEST(TarnwickDu, TheTreemapGoesToStandardOutputWithALegendOfWhatItDraws) {
  MediaTree small;
  for (int file = 0; file < 120; ++file) {
    small.file((file % 2 ? "A/f" : "B/g") + std::to_string(file), 1000);
  }
  MediaTree mixed;
  mixed.file("A/big", 100000).file("A/small", 100).file("B/c", 30000).file("top", 3000);
  const std::string mixedUdid = "00008030001a35e22e3a802e0000000000000000";
  VirtualDevices devices({small.device(), mixed.device(mixedUdid)});
  const SourceDateEpoch walked("1715942520");
  const std::string before = std::filesystem::current_path();
  const ProgramRun smallRun = succeeds({"du", kSampleUdid, "--svg", "-"});
  EXPECT_FALSE(std::filesystem::exists(before + "/-")) << "no file named -";
  EXPECT_EQ(smallRun.out.rfind("<?xml", 0), 0u) << smallRun.out;
  EXPECT_NE(smallRun.out.find("<title>Media tree of iPhone7_1331, 2024-05-17 10:42 UTC</title>"),
            std::string::npos)
      << smallRun.out.substr(0, 400);
  expectLegendOfWhatIsDrawn(pictureOf(smallRun.out), {"folder", "files"});
  const std::string mixedSvg = succeeds({"du", mixedUdid, "--svg", "-"}).out;
  expectLegendOfWhatIsDrawn(pictureOf(mixedSvg), {"folder", "file", "files"});
}

// A walk over a link slow enough to last more than a second: its time on the terminal, then the
// line cleared before the listing.
TEST(TarnwickDu, ALongWalkShowsItsTimeOnTheTerminal) {
  MediaTree tree;
  tree.file("A/a", 10).file("B/b", 20);
  VirtualDevices devices({withLink(tree.device(), {0, std::chrono::milliseconds(130)})});
  const TerminalRun run = runTarnwickOnTerminal({"du", kSampleUdid}, 80);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const size_t shown = run.output.find("reading the media tree... 0:01");
  ASSERT_NE(shown, std::string::npos) << run.output;
  const size_t cleared = run.output.find("\r\x1b[K", shown);
  ASSERT_NE(cleared, std::string::npos) << run.output;
  EXPECT_NE(run.output.find("  /A\r\n", cleared), std::string::npos) << run.output;
  EXPECT_EQ(succeeds({"du", kSampleUdid}).out.find("reading"), std::string::npos);
}

}  // namespace
}  // namespace tw_test
