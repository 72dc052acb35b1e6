#include "ops/internal/ordered_walk.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.h"
#include "ops/internal/listed_entry.h"
#include "ops/internal/page_walk.h"
#include "ops/internal/tries.h"
#include "ops/listing.h"

namespace kavrel::ops::internal {
namespace {

// Place of a page or a listing in output order, compared element by element
// (a key before every key it begins). Page k of the listing at L is at
// L + [k]; the listing that follows segment s of that page is at L + [k, s].
using OrderKey = std::vector<std::uint32_t>;

// What a page or listing costs besides its text.
constexpr std::size_t kNodeBytes = 256;

OrderKey Extended(const OrderKey& key, std::initializer_list<std::uint32_t> more) {
  OrderKey extended = key;
  extended.insert(extended.end(), more);
  return extended;
}

struct ListingNode;

struct PageNode {
  enum class State { kPending, kStarted, kDone, kFailed };

  ListingNode* listing = nullptr;
  std::string marker;
  OrderKey key;
  State state = State::kPending;
  std::vector<PageSegment> segments;
  // The listing after each segment that has one (null for the others).
  std::vector<std::unique_ptr<ListingNode>> followers;
  std::vector<platform::Error> failed_tries;
  std::optional<platform::Error> error;
  std::size_t held_bytes = 0;
  std::unique_ptr<PageNode> next;  // the listing's next page, once known
};

struct ListingNode {
  WalkListing listing;
  OrderKey key;
  std::uint32_t pages = 0;         // pages made so far
  std::unique_ptr<PageNode> head;  // the page the writer is at or comes to next

  // A new page of the listing, after the one made before it. The first is
  // the head; each later one is hung on its predecessor by the worker that
  // fetched that one.
  std::unique_ptr<PageNode> MakePage(std::string marker) {
    auto page = std::make_unique<PageNode>();
    page->listing = this;
    page->marker = std::move(marker);
    page->key = Extended(key, {pages++});
    return page;
  }
};

std::size_t BytesOf(const std::vector<PageSegment>& segments) {
  std::size_t bytes = kNodeBytes;
  for (const PageSegment& segment : segments) {
    bytes += segment.text.capacity() + segment.line_ends.capacity() * sizeof(std::uint32_t);
    if (segment.followed) bytes += segment.followed->prefix.size() + kNodeBytes;
  }
  return bytes;
}

class OrderedWalk {
 public:
  OrderedWalk(const zub::Client& client, const PageShaper& shaper, const WalkOptions& options,
              const Environment& env)
      : client_(client), shaper_(shaper), options_(options), env_(env), worker_env_(env) {
    auto [fetch_context, cancel_fetches] =
        platform::Context::WithCancel(platform::Context::Background());
    fetch_context_ = fetch_context;
    cancel_fetches_ = cancel_fetches;
    auto [pause_context, cancel_pauses] = platform::Context::WithCancel(env.pause_context);
    worker_env_.pause_context = pause_context;
    cancel_pauses_ = cancel_pauses;
  }

  ~OrderedWalk() { Stop(); }

  platform::Result<WalkOutcome> Run(const WalkListing& root) {
    root_.listing = root;
    {
      std::lock_guard lock(mu_);
      root_.head = root_.MakePage("");
      Enqueue(root_.head.get());
    }
    const int workers = std::max(1, options_.workers);
    threads_.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    auto outcome = Write();
    Stop();
    return outcome;
  }

 private:
  // One listing on the writer's path down, and where it is in its head page.
  struct Frame {
    ListingNode* listing;
    std::size_t segment = 0;
    bool taken = false;
  };

  // Stops the workers, abandoning the requests in flight, and joins them.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cancel_fetches_();
    cancel_pauses_();
    work_cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  void Enqueue(PageNode* page) { pending_.emplace(page->key, page); }

  // Whether the first page in order may be fetched now (mu_ held).
  bool CanStart() const {
    if (pending_.empty()) return false;
    const PageNode* first = pending_.begin()->second;
    if (first == writer_waits_on_) return true;
    if (held_bytes_ >= options_.held_budget) return false;
    if (options_.limit != 0 && ahead_ >= static_cast<std::size_t>(options_.workers)) return false;
    return true;
  }

  void Work() {
    zub::ListPage page;
    page.decode_objects = options_.decode_objects;
    std::unique_lock lock(mu_);
    while (true) {
      work_cv_.wait(lock, [this] { return stop_ || CanStart(); });
      if (stop_) return;
      PageNode* node = pending_.begin()->second;
      pending_.erase(pending_.begin());
      node->state = PageNode::State::kStarted;
      ++ahead_;
      lock.unlock();
      Fetched fetched = Fetch(*node, page);
      // A decoded page costs a few times its reply; holding one per worker
      // between requests would cost that many times the workers.
      page = zub::ListPage();
      page.decode_objects = options_.decode_objects;
      lock.lock();
      if (stop_) return;
      Deposit(*node, std::move(fetched));
      writer_cv_.notify_one();
      work_cv_.notify_all();
    }
  }

  // A page as a worker brings it back.
  struct Fetched {
    platform::Status status;
    std::vector<platform::Error> failed_tries;
    std::vector<PageSegment> segments;
    bool truncated = false;
    std::string next_marker;
  };

  Fetched Fetch(const PageNode& node, zub::ListPage& page) const {
    Fetched fetched;
    const WalkListing& listing = node.listing->listing;
    fetched.status = FetchPageUnder(
        fetch_context_, client_,
        PageRequest(listing.prefix, node.marker, kListPageSize, listing.recursive), kContentTries,
        page, worker_env_,
        [&](const platform::Error& error) { fetched.failed_tries.push_back(error); });
    if (!fetched.status.ok()) return fetched;
    // Shaping allocates the page's lines while the reply is held; the tree
    // is not needed for it.
    page.ReleaseParseTree();
    platform::AppendPercentDecoded(fetched.next_marker, page.next_marker,
                                   platform::PlusSign::kSpace);
    fetched.status = CheckProgress(page.is_truncated, node.marker, fetched.next_marker);
    if (fetched.status.ok()) {
      fetched.status = shaper_.Shape(listing, node.marker, page, fetched.segments);
    }
    // What is held until its turn comes takes no more room than it needs.
    for (PageSegment& segment : fetched.segments) {
      segment.text.shrink_to_fit();
      segment.line_ends.shrink_to_fit();
    }
    fetched.truncated = page.is_truncated;
    return fetched;
  }

  // Hangs a fetched page into the tree and queues what it makes known (mu_
  // held).
  void Deposit(PageNode& node, Fetched fetched) {
    node.failed_tries = std::move(fetched.failed_tries);
    if (!fetched.status.ok()) {
      node.error = fetched.status.error();
      node.state = PageNode::State::kFailed;
      return;
    }
    node.segments = std::move(fetched.segments);
    node.followers.resize(node.segments.size());
    for (std::size_t s = 0; s < node.segments.size(); ++s) {
      if (!node.segments[s].followed) continue;
      auto follower = std::make_unique<ListingNode>();
      follower->listing = *node.segments[s].followed;
      follower->key = Extended(node.key, {static_cast<std::uint32_t>(s)});
      follower->head = follower->MakePage("");
      Enqueue(follower->head.get());
      node.followers[s] = std::move(follower);
    }
    if (fetched.truncated) {
      node.next = node.listing->MakePage(std::move(fetched.next_marker));
      Enqueue(node.next.get());
    }
    node.held_bytes = BytesOf(node.segments);
    held_bytes_ += node.held_bytes;
    node.state = PageNode::State::kDone;
  }

  // Waits for the page to be fetched and takes it off the held pages; logs
  // its failed tries. The page's error when it failed.
  platform::Status Take(PageNode& page) {
    {
      std::unique_lock lock(mu_);
      writer_waits_on_ = &page;
      work_cv_.notify_all();
      writer_cv_.wait(lock, [&] {
        return page.state == PageNode::State::kDone || page.state == PageNode::State::kFailed;
      });
      writer_waits_on_ = nullptr;
      --ahead_;
      held_bytes_ -= page.held_bytes;
    }
    work_cv_.notify_all();
    for (const platform::Error& error : page.failed_tries) {
      log::Error("get bucket failed", {log::Err(error)});
    }
    page.failed_tries.clear();
    if (page.error) return PageFailed(*page.error);
    return platform::Status::Ok();
  }

  // Writes the segment's lines, as many as the limit leaves; true once the
  // limit is reached.
  platform::Result<bool> WriteLines(PageSegment& segment) {
    const std::size_t lines = segment.line_ends.size();
    if (lines == 0) return false;
    std::size_t allowed = lines;
    if (options_.limit != 0) {
      const std::int64_t left = options_.limit > 0 ? options_.limit - total_ : 1;
      allowed = std::min(lines, static_cast<std::size_t>(std::max<std::int64_t>(left, 1)));
    }
    const std::string_view text(segment.text.data(), segment.line_ends[allowed - 1]);
    KAVREL_RETURN_IF_ERROR(env_.out->Write(text));
    total_ += static_cast<std::int64_t>(allowed);
    segment.text = std::string();
    return LimitReached(options_.limit, total_);
  }

  // Writes the head page of the top frame's listing from where it is: until
  // the listing of one of its segments is to be written first (pushed on
  // `path`) or the page is done (the listing moves on to its next page or
  // is done). True once the limit is reached.
  platform::Result<bool> Advance(std::vector<Frame>& path) {
    Frame& frame = path.back();
    ListingNode& listing = *frame.listing;
    PageNode& page = *listing.head;
    if (!frame.taken) {
      KAVREL_RETURN_IF_ERROR(Take(page));
      frame.taken = true;
    }
    while (frame.segment < page.segments.size()) {
      const std::size_t s = frame.segment++;
      KAVREL_ASSIGN_OR_RETURN(bool done, WriteLines(page.segments[s]));
      if (done) return true;
      if (page.followers[s] != nullptr) {
        path.push_back(Frame{.listing = page.followers[s].get()});
        return false;
      }
    }
    if (page.next != nullptr) {
      std::unique_ptr<PageNode> next = std::move(page.next);
      listing.head = std::move(next);
      frame.segment = 0;
      frame.taken = false;
      return false;
    }
    if (listing.listing.logs_end) {
      log::Info("list current prefix finished",
                {log::Bool("isTruncated", false), log::Int("limit", options_.limit),
                 log::Int("total", total_), log::String("currPrefix", listing.listing.prefix)});
    }
    path.pop_back();
    return false;
  }

  platform::Result<WalkOutcome> Write() {
    std::vector<Frame> path{Frame{.listing = &root_}};
    while (!path.empty()) {
      KAVREL_ASSIGN_OR_RETURN(bool done, Advance(path));
      if (done) return WalkOutcome{.limit_reached = true, .total = total_};
    }
    return WalkOutcome{.limit_reached = false, .total = total_};
  }

  const zub::Client& client_;
  const PageShaper& shaper_;
  const WalkOptions options_;
  const Environment& env_;
  Environment worker_env_;  // pauses cut short when the walk stops
  platform::Context fetch_context_ = platform::Context::Background();
  std::function<void()> cancel_fetches_;
  std::function<void()> cancel_pauses_;

  ListingNode root_;
  std::int64_t total_ = 0;  // lines written; the writer's own

  std::mutex mu_;
  std::condition_variable work_cv_;    // workers: a page may be startable
  std::condition_variable writer_cv_;  // writer: a page was fetched
  std::map<OrderKey, PageNode*> pending_;
  const PageNode* writer_waits_on_ = nullptr;
  std::size_t held_bytes_ = 0;
  std::size_t ahead_ = 0;  // pages started and not yet taken by the writer
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

platform::Result<WalkOutcome> RunOrderedWalk(const zub::Client& client, const PageShaper& shaper,
                                             const WalkOptions& options, const WalkListing& root,
                                             const Environment& env) {
  OrderedWalk walk(client, shaper, options, env);
  return walk.Run(root);
}

}  // namespace kavrel::ops::internal
