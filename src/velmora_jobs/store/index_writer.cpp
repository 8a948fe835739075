#include "velmora_jobs/store/index_writer.h"

namespace velmora::jobs {

IndexWriter::IndexWriter(const StoreTables& tables) : writes_(make_index_writes(tables)), journals_(make_journals()) {}

// The index writer is joined first: its writes reach the journals.
IndexWriter::~IndexWriter() {
  stop(*writes_);
  stop(*journals_);
}

}  // namespace velmora::jobs
