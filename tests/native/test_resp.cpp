#include "runtime/core/resp.h"

#include <gtest/gtest.h>

using nuvra::core::resp::Command;
using nuvra::core::resp::Parser;
using nuvra::core::resp::ProtocolError;
using nuvra::core::resp::Value;
using Kind = nuvra::core::resp::Value::Kind;

TEST(Resp, CommandsAreArraysOfBulkStrings) {
  std::string out;
  Command(out, 3).arg("XACK").arg(std::string_view("a\r\nb", 4)).arg(-12);
  Command(out, 1).arg("");
  EXPECT_EQ(out, "*3\r\n$4\r\nXACK\r\n$4\r\na\r\nb\r\n$3\r\n-12\r\n*1\r\n$0\r\n\r\n");
}

TEST(Resp, ReadsAStreamReplyInPlace) {
  const std::string reply =
      "*1\r\n*2\r\n$1\r\ns\r\n*2\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$4\r\ndata\r\n$5\r\na\r\nbc\r\n"
      "*2\r\n$3\r\n2-0\r\n*-1\r\n";
  const std::string received = reply + "+OK\r\n";  // the next reply's start stays unread
  Value v;
  ASSERT_EQ(Parser::parse(received, v), reply.size());
  const Value& entries = v.items[0].items[1];
  ASSERT_EQ(entries.items.size(), 2u);
  EXPECT_EQ(entries.items[0].items[0].text, "1-0");
  EXPECT_EQ(entries.items[0].items[1].items[1].text, "a\r\nbc");
  EXPECT_TRUE(entries.items[1].items[1].is(Kind::kNil));
  EXPECT_EQ(entries.items[0].items[1].items[1].text.data(), received.data() + received.find("a\r\nbc"));  // not copied
}

TEST(Resp, EveryPrefixOfAReplyIsIncomplete) {
  const std::string reply = "*3\r\n:42\r\n-ERR no\r\n*2\r\n$-1\r\n+PONG\r\n";
  Value v;
  for (size_t n = 0; n < reply.size(); ++n) EXPECT_EQ(Parser::parse(std::string_view(reply).substr(0, n), v), 0u) << n;
  ASSERT_EQ(Parser::parse(reply, v), reply.size());
  EXPECT_EQ(v.items[0].integer, 42);
  EXPECT_TRUE(v.items[1].is(Kind::kError));
  EXPECT_EQ(v.items[1].text, "ERR no");
  EXPECT_TRUE(v.items[2].items[0].is(Kind::kNil));
  EXPECT_EQ(v.items[2].items[1].text, "PONG");
}

TEST(Resp, BytesNoServerSendsAreRefused) {
  for (const char* bad : {"?x\r\n", ":12a\r\n", "$-2\r\n", "$3\r\nabcde\r\n", "*-5\r\n", ":\r\n"}) {
    Value v;
    EXPECT_THROW(Parser::parse(bad, v), ProtocolError) << bad;
  }
  std::string deep;
  for (int i = 0; i <= Parser::kMaxDepth + 1; ++i) deep += "*1\r\n";
  Value v;
  EXPECT_THROW(Parser::parse(deep + ":1\r\n", v), ProtocolError);
}
