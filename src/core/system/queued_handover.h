#pragma once

// Hand-overs through Qt's event queue, made visible to ThreadSanitizer.
//
// A queued call or a queued signal carries data from a worker thread to the thread of its
// receiver. Qt orders the two sides with the lock of its posted-event list, and Qt takes
// that lock with futexes that ThreadSanitizer cannot see; when the receiving thread happens
// to be awake and does not read the dispatcher's wake-up descriptor, ThreadSanitizer sees
// no order at all and reports every access to the handed data as a race, also where the
// data travels on to a third thread. The marks below state the order Qt gives: `sent` on
// the sending thread before the post, `received` on the receiving thread before the data
// is touched, both on the same channel address. Outside ThreadSanitizer builds they are
// empty and `post_to` is a plain queued invokeMethod.

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <QEvent>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QStringList>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define CORVAN_MARK_HANDOVERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define CORVAN_MARK_HANDOVERS 1
#endif
#endif

#ifdef CORVAN_MARK_HANDOVERS
// ThreadSanitizer's runtime: reads of the calling thread between the two are not checked.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace corvan::handover {

// Everything the calling thread did so far is ordered before a later `received` on `channel`.
inline void sent([[maybe_unused]] const void* channel) noexcept {
#ifdef CORVAN_MARK_HANDOVERS
    __tsan_release(const_cast<void*>(channel));
#endif
}

// Orders what follows after every `sent` on `channel` that Qt delivered before.
inline void received([[maybe_unused]] const void* channel) noexcept {
#ifdef CORVAN_MARK_HANDOVERS
    __tsan_acquire(const_cast<void*>(channel));
#endif
}

// Runs `fn` on the thread of `receiver` (queued), with the hand-over marked; false when
// Qt refused the call (no receiver). The call is built before the mark, so what `fn`
// carries (moved buffers included) is ordered before it runs. `fn` and what it captured
// are destroyed in the call, right after it ran, not later by Qt's event clean-up
// (QMetaCallEvent's destructor, which tests/tsan.supp does not name): a race in a
// captured value's destructor is reported like one in `fn` itself.
template <class F>
bool post_to(QObject* receiver, F&& fn) {
    if (!receiver) return false;
    auto call = [receiver, fn = std::optional<std::decay_t<F>>(std::forward<F>(fn))]() mutable {
        received(receiver);
        (*fn)();
        fn.reset();
    };
    sent(receiver);
    const bool posted = QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
    // Qt moves `call` into the slot object it allocates inside invokeMethod, after the mark
    // above: marked once more, a receiver that takes the call after this has that move
    // ordered too (as emit_marked does for a signal's copies). Without it a busy sender's
    // history has lost the move's stack by the time a slow receiver reads what it carried,
    // and the suppression of invokeMethod's frame can no longer match it.
    sent(receiver);
    return posted;
}

// Emits `signal` of `sender` for receivers on another thread, marked on `channel`.
//
// The signal's parameters are Qt's own value types (texts, lists, byte arrays, maps,
// numbers; checked when this compiles): Qt copies a queued argument inside the emit,
// after the mark below, and frees the copy on the receiving side, and tests/tsan.supp
// names those frames of Qt's (QMetaType::create, construct, destroy) to quiet what Qt's
// unseen queue lock orders. Only Qt's own code runs under them then; a type of this
// program there would have its copy constructor and destructor hidden too, races in
// them included. A report of the program is sent as its fields.
//
// The values the call carries are copied from `args` here, on this thread and before
// the mark, into values of the parameters' types; the signal gets those. A race on what
// `args` refer to (a record that another thread still writes) is therefore a read by
// this code, which no suppression names, and is reported. Receivers mark
// `received(channel)` first thing in their slots, which orders these values before them.
// Qt's copies are made inside the emit, after that mark, so the emit is marked once more
// when it returns: a receiver that takes the call after that has the copies ordered too.
// One that takes it earlier, while the emit still runs, meets the copies made a moment
// before, and those are the sending side that tests/tsan.supp names. Without the second
// mark a busy sender's history loses that stack before a slow receiver reads the copy,
// and the suppression can no longer see it.
template <class Sender, class... Params, class... Args>
void emit_marked(const void* channel, Sender* sender, void (Sender::*signal)(Params...), Args&&... args) {
    static_assert((bool(QMetaTypeId2<std::decay_t<Params>>::IsBuiltIn) && ...),
                  "a signal handed across threads carries Qt's own value types only (see above)");
    std::tuple<std::decay_t<Params>...> values(std::forward<Args>(args)...);
    sent(channel);
    std::apply([&](auto&... value) { (sender->*signal)(value...); }, values);
    sent(channel);
}

// Deletes `object` later on its own thread, called from another thread: what this thread
// did to the object is ordered before its destruction there. The object's class marks the
// receiving side with `received(this)` first thing in its destruction (its destructor, or
// its event() for QEvent::DeferredDelete when subclasses add destructors of their own).
inline void delete_later(QObject* object) {
    if (!object) return;
    sent(object);
    object->deleteLater();
}

// The type of an event shown to an application-wide event filter. Such a filter sees
// every event of the interface thread before its receiver does, also an event another
// thread posted: Qt made that event on the posting thread and orders it before the
// delivery with the lock of its queue, which ThreadSanitizer does not see, and no mark of
// the posting site can be received before the filter runs. Only this read of Qt's own
// event object is left out of the checks; everything else the filter does is checked.
inline QEvent::Type delivered_type(const QEvent* event) noexcept {
#ifdef CORVAN_MARK_HANDOVERS
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    const QEvent::Type type = event->type();
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    return type;
#else
    return event->type();
#endif
}

// Texts handed to another thread share their storage with whoever made them, counted by
// reference. Where the maker is Qt's own code (a file dialog's selection), Qt changes
// those counts in the library, where ThreadSanitizer does not see them, and it takes
// the release of the last reference for a race. Under ThreadSanitizer the list and its
// texts get storage of their own here; elsewhere the shared list goes on unchanged, which
// is correct and costs no copy.
inline void own_storage([[maybe_unused]] QStringList& texts) {
#ifdef CORVAN_MARK_HANDOVERS
    QStringList own;
    own.reserve(texts.size());
    for (const QString& text : texts) own.append(QString(text.constData(), text.size()));
    texts = std::move(own);
#endif
}

}  // namespace corvan::handover
