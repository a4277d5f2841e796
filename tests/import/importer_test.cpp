// SPDX-FileCopyrightText: 2026 The mivoproxy developers
// SPDX-License-Identifier: GPL-3.0-or-later

// Lists in every format the importer reads, whole and in pieces of any size.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/gbk.h"
#include "import/importer.h"
#include "import/list_rows.h"

namespace mivo::importer {
namespace {

struct Case {
  const char* what;
  std::string bytes;
  // Kept rows, "address:port TYPE user:password @country" with the empty parts left out, joined by " | ".
  std::string rows;
  std::string counts;
  bool publicOnly = false;
};

std::string Describe(const ListImporter& im) {
  std::string out;
  for (const Row& row : im.Rows()) {
    if (!out.empty()) out += " | ";
    out += DottedQuad(row.address) + ":" + std::to_string(row.port);
    if (row.scheme != Scheme::None) out += std::string(" ") + TypeCell(row.scheme);
    if (const std::optional<Extra> e = im.ExtraOf(row)) {
      if (e->credentials) out.append(" ").append(e->user).append(":").append(e->password);
      if (!e->country.empty()) out.append(" @").append(e->country);
    }
  }
  return out;
}

std::string Utf16(const std::string& utf8, bool bigEndian) {
  const QString text = QString::fromUtf8(utf8);
  std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
  for (const QChar c : text) {
    const char hi = static_cast<char>(c.unicode() >> 8), lo = static_cast<char>(c.unicode() & 0xff);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

const std::string kJsonNested =
    R"({"meta":{"n":2},"data":{"list":[{"ip":"1.2.3.4","port":8080,"protocols":["socks4","socks5"],"country":"DE"},)"
    R"({"proxy":"5.6.7.8:3128","username":"u","password":"p:w"},{"host":"example.org","port":"80"},)"
    R"({"address":"2001:db8::1","port":80},{"addr":"9.9.9.9","port":"99999"}]}})";

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"host:port lines", "1.2.3.4:8080\n5.6.7.8:3128\n", "1.2.3.4:8080 | 5.6.7.8:3128",
       "lines 2, kept 2, duplicates 0, skipped 0"},
      {"proxy URLs of every scheme",
       "http://1.1.1.1:1\nhttps://1.1.1.2:2\nsocks4://1.1.1.3:3\nSOCKS4A://1.1.1.4:4\nsocks5://1.1.1.5:5\n"
       "socks5h://1.1.1.6:6\nftp://1.1.1.7:21\n",
       "1.1.1.1:1 HTTP | 1.1.1.2:2 HTTPS | 1.1.1.3:3 SOCKS4 | 1.1.1.4:4 SOCKS4A | 1.1.1.5:5 SOCKS5 | 1.1.1.6:6 SOCKS5H",
       "lines 7, kept 6, duplicates 0, skipped 0"},
      {"URL credentials with @ and : in the password, and escapes",
       "socks5://user:p@ss:w@1.2.3.4:1080 http://a%40b:c%3Ad@5.6.7.8:80\n",
       "1.2.3.4:1080 SOCKS5 user:p@ss:w | 5.6.7.8:80 HTTP a@b:c:d", "lines 1, kept 2, duplicates 0, skipped 0"},
      {"user:pass@host:port and host:port:user:pass", "u1:p@1@1.2.3.4:80\n5.6.7.8:81:u2:p:2\n",
       "1.2.3.4:80 u1:p@1 | 5.6.7.8:81 u2:p:2", "lines 2, kept 2, duplicates 0, skipped 0"},
      {"host port, host TAB port, a type word after the port", "1.2.3.4 8080 socks4\n5.6.7.8\t3128\tHTTP\t\n",
       "1.2.3.4:8080 SOCKS4 | 5.6.7.8:3128 HTTP", "lines 2, kept 2, duplicates 0, skipped 0"},
      {"HTML table rows, cells on one line or on lines of their own",
       "<tr><td>1.2.3.4</td><td>8080</td><td>HTTPS</td></tr>\r\n<tr>\r\n<td>5.6.7.8</td>\r\n<td>3128</td>\r\n</tr>\r\n"
       "<p>updated 12.10.2024 at 10:30</p>\r\n",
       "1.2.3.4:8080 HTTPS | 5.6.7.8:3128", "lines 6, kept 2, duplicates 0, skipped 0"},
      {"an address without a port, version numbers", "see 1.2.3.4 or 1.2.3.4.5:80 and 300.1.1.1:80\n1.2.3.4\n8080\n",
       "", "lines 3, kept 0, duplicates 0, skipped 0"},
      {"nested JSON", kJsonNested, "1.2.3.4:8080 SOCKS4 @DE | 1.2.3.4:8080 SOCKS5 @DE | 5.6.7.8:3128 u:p:w",
       "lines 1, kept 3, duplicates 0, skipped 3 (IPv6 1, not an IPv4 address 1, port out of range 1)"},
      {"a JSON array of proxy strings", "[\n  \"1.2.3.4:80\",\n  \"socks5://u:p@5.6.7.8:1080\"\n]\n",
       "1.2.3.4:80 | 5.6.7.8:1080 SOCKS5 u:p", "lines 4, kept 2, duplicates 0, skipped 0"},
      {"JSON that does not parse is read as text", "[{\"ip\": \"1.2.3.4\", \"port\": 8080}, {\"ip\": \n",
       "1.2.3.4:8080", "lines 1, kept 1, duplicates 0, skipped 0"},
      {"CSV with quoting",
       "IP,Port,Protocol,Username,Password,Note\r\n1.2.3.4,8080,socks5,\"us,er\",\"p\"\"w\",\"two\r\nlines\"\r\n"
       "5.6.7.8,3128,,,,\r\n\r\n",
       "1.2.3.4:8080 SOCKS5 us,er:p\"w | 5.6.7.8:3128", "lines 5, kept 2, duplicates 0, skipped 0"},
      {"CSV with a proxy column and semicolons", "proxy;type\n\"socks4://1.2.3.4:1080\";\n5.6.7.8:80;https\n",
       "1.2.3.4:1080 SOCKS4 | 5.6.7.8:80 HTTPS", "lines 3, kept 2, duplicates 0, skipped 0"},
      {"UTF-8 with a BOM",
       "\xef\xbb\xbf"
       "ip,port,country\n1.2.3.4,80,中国\n",
       "1.2.3.4:80 @中国", "lines 2, kept 1, duplicates 0, skipped 0"},
      {"UTF-16LE with a BOM", Utf16("ip,port,country\r\n1.2.3.4,80,中国\r\n", false), "1.2.3.4:80 @中国",
       "lines 2, kept 1, duplicates 0, skipped 0"},
      {"UTF-16BE with a BOM", Utf16("u:密码@1.2.3.4:80\n", true), "1.2.3.4:80 u:密码",
       "lines 1, kept 1, duplicates 0, skipped 0"},
      {"GBK", ToGbk("ip,port,country\n1.2.3.4,80,中国\n"), "1.2.3.4:80 @中国",
       "lines 2, kept 1, duplicates 0, skipped 0"},
      {"CR, LF and CR LF line ends, no end on the last line", "1.2.3.4:1\r5.6.7.8:2\r\n9.9.9.9:3\n1.1.1.1:4",
       "1.2.3.4:1 | 5.6.7.8:2 | 9.9.9.9:3 | 1.1.1.1:4", "lines 4, kept 4, duplicates 0, skipped 0"},
      {"IPv6 entries are counted and skipped", "[2001:db8::1]:8080\nsocks5://[::1]:1080\n1.2.3.4:80\n", "1.2.3.4:80",
       "lines 3, kept 1, duplicates 0, skipped 2 (IPv6 2)"},
      {"addresses no proxy can have, ports out of range",
       "0.1.2.3:80\n224.0.0.1:80\n239.1.1.1:80\n255.255.255.255:80\n1.2.3.4:0\n1.2.3.4:65536\n223.255.1.1:80\n",
       "223.255.1.1:80", "lines 7, kept 1, duplicates 0, skipped 6 (unusable address 4, port out of range 2)"},
      {"duplicates: same address, port and protocol",
       "1.2.3.4:80\n1.2.3.4:80\nsocks5://1.2.3.4:80\nsocks5://u:p@1.2.3.4:80\n1.2.3.4:81\n",
       "1.2.3.4:80 | 1.2.3.4:80 SOCKS5 | 1.2.3.4:81", "lines 5, kept 3, duplicates 2, skipped 0"},
      {"private and special ranges kept without --public-only", "10.0.0.1:80 127.0.0.1:80 100.64.0.1:80 8.8.8.8:53\n",
       "10.0.0.1:80 | 127.0.0.1:80 | 100.64.0.1:80 | 8.8.8.8:53", "lines 1, kept 4, duplicates 0, skipped 0"},
      {"--public-only",
       "10.0.0.1:80 172.16.0.1:80 172.32.0.1:80 192.168.1.1:80 127.0.0.1:80 169.254.1.1:80 100.64.0.1:80 "
       "192.0.2.1:80 198.51.100.1:80 203.0.113.1:80 8.8.8.8:53\n",
       "172.32.0.1:80 | 8.8.8.8:53", "lines 1, kept 2, duplicates 0, skipped 9 (not public 9)", true},
      {"control characters: in credentials the row is skipped, in a location the location",
       "[{\"ip\":\"1.2.3.4\",\"port\":80,\"user\":\"a\\tb\",\"pass\":\"x\"},"
       "{\"ip\":\"5.6.7.8\",\"port\":81,\"country\":\"a\\nb\"}]",
       "5.6.7.8:81", "lines 1, kept 1, duplicates 0, skipped 1 (control characters in credentials 1)"},
      {"control characters escaped in URL credentials", "socks5://u%0Ax:p@1.2.3.4:1080 http://u:p%7F@5.6.7.8:80\n", "",
       "lines 1, kept 0, duplicates 0, skipped 2 (control characters in credentials 2)"},
      {"empty", "", "", "lines 0, kept 0, duplicates 0, skipped 0"},
  };
  return cases;
}

class ImportCase : public testing::TestWithParam<std::size_t> {};

TEST_P(ImportCase, WholeAndInPieces) {
  const Case& c = Cases()[GetParam()];
  SCOPED_TRACE(c.what);
  // Pieces of one byte cut every character and every BOM; seven bytes cut elsewhere.
  for (const std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    ListImporter im({c.publicOnly});
    im.Begin("case");
    for (std::size_t at = 0; at < c.bytes.size(); at += piece) im.Feed(std::string_view(c.bytes).substr(at, piece));
    im.End();
    EXPECT_EQ(Describe(im), c.rows);
    ASSERT_EQ(im.Sources().size(), 1u);
    EXPECT_EQ(im.Sources()[0].counts.Text(), c.counts);
    EXPECT_TRUE(im.Sources()[0].Read());
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImportCase, testing::Range<std::size_t>(0, Cases().size()));

TEST(ListImporter, KeepsRowsOnceOverSourcesAndCountsEach) {
  ListImporter im;
  im.Import("a", "1.2.3.4:80\nsocks5://u:p@5.6.7.8:1080\n");
  im.Failed("b", "cannot read b");
  im.Import("c", "5.6.7.8:1080 socks5\n9.9.9.9:9\n");
  EXPECT_EQ(Describe(im), "1.2.3.4:80 | 5.6.7.8:1080 SOCKS5 u:p | 9.9.9.9:9");
  ASSERT_EQ(im.Sources().size(), 3u);
  EXPECT_EQ(im.Sources()[1].error, "cannot read b");
  EXPECT_EQ(im.Sources()[2].counts.Text(), "lines 2, kept 1, duplicates 1, skipped 0");
  EXPECT_EQ(im.Total().Text(), "lines 4, kept 3, duplicates 1, skipped 0");

  // Into the list: credentials in their own cells, the URL escaped again.
  ProxyListModel list;
  AppendRows(im, 1, 3, list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Text(1, ProxyColumn::Type), "SOCKS5");
  EXPECT_EQ(list.Text(1, ProxyColumn::User), "u");
  EXPECT_EQ(list.Text(1, ProxyColumn::Password), "p");
  // No view shows the credentials.
  for (int c = 0; c < list.columnCount(); ++c) {
    const QString shown = list.data(list.index(0, c)).toString();
    EXPECT_TRUE(shown != "u" && shown != "p") << c;
  }
  EXPECT_EQ(ProxyUrl(im, im.Rows()[1]), "socks5://u:p@5.6.7.8:1080");
}

TEST(ListImporter, FirstProxyOfALine) {
  const std::optional<Proxy> p = FirstProxy("socks5://a%3Ab:c%40d@1.2.3.4:1080 trailing");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, Scheme::Socks5);
  EXPECT_EQ(p->user, "a:b");
  EXPECT_EQ(p->password, "c@d");
  EXPECT_EQ(PercentEncoded("a:b@c d"), "a%3Ab%40c%20d");
  EXPECT_FALSE(FirstProxy("no proxy here 1.2.3"));
}

}  // namespace
}  // namespace mivo::importer
