/*
 * Hands out the messages of a data section by log time, merging the chunks with the messages
 * outside them. The constructor lists the chunks by stated start time and loads the first message
 * outside chunks. Each call of next() then compares the heads of what is open, opens further
 * chunks while one could start as early, and gives out the smallest. Messages are views into
 * buffers the walkers or chunks own, so closing a used-up chunk and moving the loose walker on
 * both wait for the following call.
 */
#include "detail/recording/log_time_merger.h"

#include <algorithm>
#include <utility>

#include "detail/recorder/mcap_types.h"

namespace tavi_lidar::detail {

LogTimeMerger::LogTimeMerger(const RecordingFile& file, uint64_t data_start, uint64_t data_end,
                             DataSectionWalker::Options options,
                             std::optional<std::vector<uint16_t>> filter,
                             const std::map<uint64_t, std::vector<uint16_t>>& chunk_channels)
    : file_(file), data_end_(data_end), options_(std::move(options)), filter_(std::move(filter)) {
  // Where the chunks are: their headers only.
  DataSectionWalker directory(file_, data_start, data_end, options_);
  DataSectionWalker::Event event;
  while (directory.next(event)) {
    if (event.type != DataSectionWalker::Event::Type::kChunkBegin) {
      continue;
    }
    // Must come before the filter test, so that the walk passes over the records of chunks left
    // out too.
    directory.skipChunk();
    if (filter_) {
      const auto found = chunk_channels.find(event.offset);
      // A chunk missing from the map is kept, since nothing is known of its channels.
      if (found != chunk_channels.end() && std::none_of(found->second.begin(), found->second.end(),
                                                        [&](uint16_t id) { return wanted(id); })) {
        continue;
      }
    }
    chunks_.push_back({event.offset, event.chunk_start_time, event.chunk_uncompressed_size});
  }
  directory_skipped_ = directory.skipped();
  tail_lost_ = directory.tailLost();
  // next() relies on this order: once the first unopened chunk starts too late, so do all after
  // it. Equal times stay in file order.
  std::stable_sort(chunks_.begin(), chunks_.end(), [](const ChunkPlace& a, const ChunkPlace& b) {
    return a.start_time < b.start_time;
  });
  // This walk repeats the directory's with the same range and options, so skipped() takes the
  // ranges from the directory alone.
  loose_ = std::make_unique<DataSectionWalker>(file_, data_start, data_end, options_);
  advanceLoose();
}

bool LogTimeMerger::wanted(uint16_t channel_id) const {
  // The binary search needs the filter in ascending order.
  return !filter_ || std::binary_search(filter_->begin(), filter_->end(), channel_id);
}

bool LogTimeMerger::advanceLoose() {
  // Cleared first, so that at the end of the walk no old head is left to be handed out again.
  loose_head_.reset();
  DataSectionWalker::Event event;
  while (loose_ && loose_->next(event)) {
    if (event.type == DataSectionWalker::Event::Type::kChunkBegin) {
      loose_->skipChunk();
      continue;
    }
    if (event.type != DataSectionWalker::Event::Type::kRecord ||
        event.opcode != mcap_opcode::kMessage || event.content.size() < 22) {
      continue;
    }
    const RawMessage message = parseMessage(event.content, file_.path());
    if (wanted(message.channel_id)) {
      loose_head_ = Entry{message, event.offset};
      return true;
    }
  }
  return false;
}

void LogTimeMerger::open(const ChunkPlace& place) {
  auto chunk = std::make_unique<OpenChunk>();
  // Bounded by the data section, not the chunk: damage in it is then
  // measured as every other walk measures it (the records after it).
  chunk->walker = std::make_unique<DataSectionWalker>(file_, place.offset, data_end_, options_);
  chunk->size = place.size;
  // The same bound the walker uses: up to it the chunk stays whole in the walker's buffer and
  // views into it remain good as long as the walker lives.
  const bool streamed = place.size > DataSectionWalker::kWholeChunkSize;
  DataSectionWalker::Event event;
  uint64_t index = 0;
  while (chunk->walker->next(event)) {
    // Going on would let the walker read the next chunk and replace the buffer the entries point
    // into. Entries gathered before damage are kept.
    if (event.type == DataSectionWalker::Event::Type::kChunkEnd ||
        event.type == DataSectionWalker::Event::Type::kSkipped) {
      break;  // one chunk only
    }
    if (event.type != DataSectionWalker::Event::Type::kRecord ||
        event.opcode != mcap_opcode::kMessage || event.content.size() < 22) {
      continue;
    }
    RawMessage message = parseMessage(event.content, file_.path());
    if (!wanted(message.channel_id)) {
      continue;
    }
    if (streamed) {
      // The walker reuses its record buffer: the message needs its own bytes.
      chunk->copies.emplace_back(message.data);
      // Points at the copy in the deque, whose elements stay in place as more are added at the
      // back. In a vector, growth could move short strings and leave the views dangling.
      message.data = chunk->copies.back();
    }
    // Ties keep the chunk's own order; chunks by their offset.
    chunk->entries.push_back({message, place.offset + index++});
  }
  // Once sorted, only the entry at `next` has to be compared in the merge.
  std::stable_sort(
      chunk->entries.begin(), chunk->entries.end(),
      [](const Entry& a, const Entry& b) { return a.message.log_time < b.message.log_time; });
  open_bytes_ += chunk->size;
  open_.push_back(std::move(chunk));
}

bool LogTimeMerger::next(RawMessage& message) {
  if (loose_delivered_) {
    loose_delivered_ = false;
    advanceLoose();
  }
  // Chunks handed out to their end are closed (their data was valid until now).
  for (auto it = open_.begin(); it != open_.end();) {
    // Also closes chunks that gave no wanted message at all. Erasing one destroys its walker and
    // copies, and with them the data of messages it handed out.
    if ((*it)->next >= (*it)->entries.size()) {
      const auto& skipped = (*it)->walker->skipped();
      closed_skipped_.insert(closed_skipped_.end(), skipped.begin(), skipped.end());
      tail_lost_ = tail_lost_ || (*it)->walker->tailLost();
      // The minimum keeps the unsigned total from wrapping below zero.
      open_bytes_ -= std::min(open_bytes_, (*it)->size);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  while (true) {
    // The earliest message among what is open.
    const Entry* best = loose_head_ ? &*loose_head_ : nullptr;
    // Stays null when the best message is the loose one, which decides below how it is marked as
    // used.
    OpenChunk* from = nullptr;
    for (const auto& chunk : open_) {
      if (chunk->next >= chunk->entries.size()) {
        continue;
      }
      const Entry& head = chunk->entries[chunk->next];
      if (best == nullptr || head.message.log_time < best->message.log_time ||
          (head.message.log_time == best->message.log_time && head.position < best->position)) {
        best = &head;
        from = chunk.get();
      }
    }
    // A chunk not yet open may hold an earlier message.
    if (next_chunk_ < chunks_.size() &&
        (best == nullptr || chunks_[next_chunk_].start_time <= best->message.log_time) &&
        (open_bytes_ < kMaxOpenBytes || best == nullptr)) {
      // If the best head is at 150, a chunk stated to start at 120 is opened and the heads are
      // compared again. One starting at 150 is opened too, since a tie may go to it by position.
      // The byte limit is tested before opening, so the last chunk can carry the total past it;
      // with no head at all the limit is ignored, or the merge would stop early.
      open(chunks_[next_chunk_++]);
      continue;
    }
    // No head here means no chunk is left either, because without a head the step above opens
    // whatever remains.
    if (best == nullptr) {
      return false;
    }
    message = best->message;
    if (from != nullptr) {
      ++from->next;
    } else {
      // Its bytes are in the loose walker's buffer: it moves on at the next call.
      loose_delivered_ = true;
    }
    return true;
  }
}

std::vector<RecordingSkippedRange> LogTimeMerger::skipped() const {
  std::vector<RecordingSkippedRange> all = directory_skipped_;
  all.insert(all.end(), closed_skipped_.begin(), closed_skipped_.end());
  // Open chunks still hold their own ranges; they move to closed_skipped_ on closing, so no range
  // is added twice by that move.
  for (const auto& chunk : open_) {
    const auto& skipped = chunk->walker->skipped();
    all.insert(all.end(), skipped.begin(), skipped.end());
  }
  return all;
}

bool LogTimeMerger::tailLost() const {
  return tail_lost_;
}

}  // namespace tavi_lidar::detail
