// Directory graphs: the engine on disk beside the topology file.
#include <gtest/gtest.h>

#include "index_test_support.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::EmbedderControl;
using testing::TestEmbedder;

GraphConfiguration test_config() {
  GraphConfiguration config;
  config.vector_dim = testing::kTestDim;
  return config;
}

TEST(GraphDirTest, ReopenKeepsTheIndex) {
  testing::TempDir dir;
  auto control = std::make_shared<EmbedderControl>();
  std::map<std::string, testing::LiveDocument> docs;
  {
    auto graph = TemporalGraph::open(dir.path(), test_config(),
                                     std::make_unique<TestEmbedder>(control));
    ASSERT_TRUE(graph.has_value()) << graph.error();
    testing::add_entity(graph->topology(), "a");
    testing::add_entity(graph->topology(), "b");
    ASSERT_TRUE(graph->reindex_internal().has_value());
    NewFact fact;
    fact.id = "f";
    fact.src = "a";
    fact.relation = "r";
    fact.dst = "b";
    fact.fact = "a r b";
    auto added = graph->add_fact_inner(fact);
    ASSERT_TRUE(added.has_value()) << added.error();
    docs = testing::live_documents(graph->index().engine());
    EXPECT_EQ(docs.size(), 3u);
    ASSERT_TRUE(graph->index().persist().has_value());
  }
  auto reopened = TemporalGraph::open(dir.path(), test_config(),
                                      std::make_unique<TestEmbedder>(control));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(testing::without_vectors(testing::live_documents(reopened->index().engine())),
            testing::without_vectors(docs));
}

}  // namespace
}  // namespace mirldb::graph
