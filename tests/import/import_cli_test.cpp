// SPDX-FileCopyrightText: 2026 The mivoproxy developers
// SPDX-License-Identifier: GPL-3.0-or-later

// mivoproxy-cli import over the sample site's lists, and its rows piped into verify.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/cli.h"
#include "tools/proxy_handshakes.h"
#include "tools/sample_site.h"

namespace mivo {
namespace {

struct ListCase {
  const char* path;
  bool typed;        // the list names each proxy's protocol
  bool credentials;  // and the credentials of those that want them
};

std::vector<std::vector<std::string>> Cells(const QByteArray& out) {
  std::vector<std::vector<std::string>> rows;
  const std::string text = out.toStdString();
  for (std::string_view line : Split(text, "\n")) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    for (std::string_view cell : Split(line, "\t")) cells.emplace_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Every proxy of every page once, in page order, as the list gives it.
std::vector<std::vector<std::string>> Listed(const sample::SampleSite& site, const ListCase& c) {
  std::vector<std::vector<std::string>> rows;
  std::set<std::pair<std::string, int>> seen;
  for (const sample::SamplePage& page : site.Pages())
    for (const sample::SampleProxy& p : page.proxies) {
      if (!seen.insert({p.address, p.port}).second) continue;
      const bool creds = c.credentials && p.credentials;
      rows.push_back({p.address, std::to_string(p.port), c.typed ? sample::TypeText(p.kind) : "", "", "",
                      creds ? sample::kSampleUser : "", creds ? sample::kSamplePassword : ""});
    }
  return rows;
}

class ImportCliList : public testing::TestWithParam<ListCase> {};

TEST_P(ImportCliList, GivesEveryListedProxyOnce) {
  sample::SampleSite site;
  std::string error;
  ASSERT_TRUE(site.Start(sample::SampleSiteOptions::AnyFreePorts(), &error)) << error;
  const std::string url = site.Origin() + GetParam().path;
  const test::CliResult r = test::RunCli({"import", QString::fromStdString(url)});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(Cells(r.out), Listed(site, GetParam()));
  EXPECT_TRUE(r.err.startsWith(QByteArray::fromStdString(url + ": lines "))) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(SampleLists, ImportCliList,
                         testing::Values(ListCase{"/list.txt", false, false}, ListCase{"/list-urls.txt", true, true},
                                         ListCase{"/list.json", true, true}, ListCase{"/list.csv", true, true}));

TEST(ImportCli, RowsPipeIntoVerifyAndAFailingSourceLetsTheOthersGoOn) {
  sample::SampleSite site;
  std::string error;
  ASSERT_TRUE(site.Start(sample::SampleSiteOptions::AnyFreePorts(), &error)) << error;
  const test::CliResult imported =
      test::RunCli({"import", "/nonexistent/list.txt", QString::fromStdString(site.Origin() + "/list-urls.txt"), "-"},
                   "socks5://127.0.0.1:1\n");
  ASSERT_EQ(imported.exitCode, 0) << imported.err.toStdString();
  EXPECT_TRUE(imported.err.contains("cannot read /nonexistent/list.txt")) << imported.err.toStdString();
  EXPECT_TRUE(imported.err.contains("-: lines 1, kept 1")) << imported.err.toStdString();

  const test::CliResult verified = test::RunCli(
      {"verify", "--target", QString("127.0.0.1:%1").arg(site.EchoPort()), "--timeout", "5"}, imported.out);
  ASSERT_EQ(verified.exitCode, 0) << verified.err.toStdString();
  const std::vector<std::vector<std::string>> rows = Cells(verified.out);
  const std::vector<std::vector<std::string>> listed = Listed(site, {"", true, true});
  ASSERT_EQ(rows.size(), listed.size() + 1);
  std::size_t i = 0;
  for (const sample::SamplePage& page : site.Pages())
    for (const sample::SampleProxy& p : page.proxies) {
      if (i == listed.size() || listed[i][0] != p.address || listed[i][1] != std::to_string(p.port)) continue;
      // A proxy that asks for credentials passes with the row's own: none were given on the command line.
      EXPECT_EQ(rows[i][3] == "★ 成功", p.listening) << p.address << ":" << p.port;
      ++i;
    }
  EXPECT_EQ(i, listed.size());
}

TEST(ImportCli, ExitCodes) {
  EXPECT_EQ(test::RunCli({"import"}).exitCode, 2);
  EXPECT_EQ(test::RunCli({"import", "--format", "xml", "-"}).exitCode, 2);
  EXPECT_EQ(test::RunCli({"import", "ftp://127.0.0.1/list.txt"}).exitCode, 2);
  const test::CliResult none = test::RunCli({"import", "/nonexistent/a", "/"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_TRUE(none.err.contains("cannot read /: Is a directory")) << none.err.toStdString();
  const test::CliResult urls = test::RunCli({"import", "--format", "urls", "-"}, "u:p@ss@1.2.3.4:80 socks5\n");
  EXPECT_EQ(urls.out.toStdString(), "socks5://u:p%40ss@1.2.3.4:80\n");
}

}  // namespace
}  // namespace mivo
