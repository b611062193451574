// A test fixture for reading the sibling's store: the sibling keeps its store
// open and goes on writing (the builder) while the service's secondary view,
// opened on demand, reads the same directory.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "store/candle_store.h"
#include "support/candle_store_builder.h"
#include "support/temp_dir.h"

namespace ps::test {

class SiblingViewFixture : public ::testing::Test {
 protected:
  SiblingViewFixture() : sibling_(dir_.file("kline_db")) {}

  CandleStore& open_view() {
    auto opened = open_kline_store(sibling_.path(), dir_.file("kline_secondary"));
    if (!opened) throw std::runtime_error(opened.error().text);
    view_ = std::move(opened).value();
    return *view_;
  }

  TempDir dir_;
  CandleStoreBuilder sibling_;
  CandleStoreHandle view_;
};

}  // namespace ps::test
