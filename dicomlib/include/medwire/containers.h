// The library's owning containers of pointers.
//
// IArray keeps its entries in insertion order; ISArray keeps them sorted by the
// entries' operator< with equal entries in insertion order. Both own what they
// hold: Clear and the destructor delete every entry, Remove hands one back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

template <class T>
class IArray {
public:
    IArray() = default;
    IArray(const IArray&) = delete;
    IArray& operator=(const IArray&) = delete;
    ~IArray() { Clear(); }

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }

    // The entry at `index`, or null when the index is out of range.
    T* Get(int index) const {
        return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)] : nullptr;
    }
    T* operator[](int index) const { return Get(index); }

    // Appends; the array takes ownership. Null is refused. Returns the index or -1.
    int Add(T* entry) {
        if (entry == nullptr) return -1;
        items_.push_back(entry);
        return Count() - 1;
    }

    // Takes the entry at `index` out and returns it to the caller (null when out of range).
    T* Remove(int index) {
        if (index < 0 || index >= Count()) return nullptr;
        const auto at = items_.begin() + index;
        T* entry = *at;
        items_.erase(at);
        return entry;
    }

    // Index of this very entry, or -1.
    int IndexOf(const T* entry) const {
        auto it = std::find(items_.begin(), items_.end(), entry);
        return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
    }

    // Deletes every entry, the last first.
    void Clear() {
        while (!items_.empty()) {
            T* entry = items_.back();
            items_.pop_back();
            delete entry;
        }
    }

    T* const* begin() const { return items_.data(); }
    T* const* end() const { return items_.data() + items_.size(); }

private:
    std::vector<T*> items_;
};

template <class T>
class ISArray {
public:
    ISArray() = default;
    ISArray(const ISArray&) = delete;
    ISArray& operator=(const ISArray&) = delete;
    ~ISArray() { Clear(); }

    int Count() const { return static_cast<int>(items_.size() - head_); }
    bool Empty() const { return Count() == 0; }

    T* Get(int index) const {
        return index >= 0 && index < Count() ? items_[head_ + static_cast<size_t>(index)] : nullptr;
    }
    T* operator[](int index) const { return Get(index); }

    // Inserts before the first entry greater than `entry` (after any equal ones);
    // the array takes ownership. Appending in ascending order costs constant
    // time. Null is refused. Returns the index or -1.
    int Add(T* entry) {
        if (entry == nullptr) return -1;
        if (Empty() || !(*entry < *items_.back())) {
            items_.push_back(entry);
            return Count() - 1;
        }
        auto it = std::upper_bound(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), entry,
                                   [](const T* a, const T* b) { return *a < *b; });
        it = items_.insert(it, entry);
        return static_cast<int>(it - items_.begin()) - static_cast<int>(head_);
    }

    // Takes the entry at `index` out and returns it. Taking the first entry is
    // constant time (amortised), so emptying the array from the front is linear.
    T* Remove(int index) {
        T* entry = Get(index);
        if (entry == nullptr) return nullptr;
        if (index == 0) {
            items_[head_++] = nullptr;
            if (head_ == items_.size()) {
                items_.clear();
                head_ = 0;
            } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
                items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        } else {
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(head_) + index);
        }
        return entry;
    }

    // Index of the first entry not less than what `before` accepts: `before(e)`
    // must be true exactly for the entries ordered before the key.
    template <class Before>
    int LowerBound(Before before) const {
        auto it = std::partition_point(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(),
                                       [&](const T* e) { return before(*e); });
        return static_cast<int>(it - items_.begin()) - static_cast<int>(head_);
    }

    int IndexOf(const T* entry) const {
        auto it = std::find(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), entry);
        return it == items_.end() ? -1 : static_cast<int>(it - items_.begin()) - static_cast<int>(head_);
    }

    // Deletes every entry, the last first.
    void Clear() {
        while (items_.size() > head_) {
            T* entry = items_.back();
            items_.pop_back();
            delete entry;
        }
        items_.clear();
        head_ = 0;
    }

    T* const* begin() const { return items_.data() + head_; }
    T* const* end() const { return items_.data() + items_.size(); }

private:
    std::vector<T*> items_;
    size_t head_ = 0;  // entries before it were taken from the front
};
