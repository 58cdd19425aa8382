// Operations parked in our own queues and signals are invisible to the event
// loop, unlike Asio's own pending operations. When the loop is destroyed with
// a coroutine still waiting on a queue, the parked handler would keep the
// coroutine frame, and the frame the queue, alive for ever. This service of
// the loop's execution context lists parked operations so that its shutdown
// can abandon them, as the loop does with its own pending work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace hb::runtime_detail {

namespace asio = boost::asio;

class ParkedOps : public asio::execution_context::service {
 public:
  // A parked operation. Abandon destroys its handler without running it and
  // takes the operation out of whatever list holds it.
  struct Node {
    virtual void Abandon() = 0;
    Node* prev = nullptr;
    Node* next = nullptr;
    ParkedOps* owner = nullptr;

   protected:
    ~Node() = default;
  };

  inline static asio::execution_context::id id;

  explicit ParkedOps(asio::execution_context& ctx) : service(ctx) {}

  static ParkedOps& Of(const asio::any_io_executor& ex) {
    return asio::use_service<ParkedOps>(asio::query(ex, asio::execution::context));
  }

  void Add(Node* n) {
    n->owner = this;
    n->prev = nullptr;
    n->next = head_;
    if (head_) head_->prev = n;
    head_ = n;
  }

  static void Remove(Node* n) {
    ParkedOps* o = n->owner;
    if (!o) return;
    if (n->prev) n->prev->next = n->next;
    else o->head_ = n->next;
    if (n->next) n->next->prev = n->prev;
    n->prev = n->next = nullptr;
    n->owner = nullptr;
  }

 private:
  void shutdown() override {
    while (head_) {
      Node* n = head_;
      Remove(n);
      n->Abandon();
    }
  }

  Node* head_ = nullptr;
};

}  // namespace hb::runtime_detail
