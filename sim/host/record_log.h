// What a simulated device records of the driver's requests, for tests to read back. The log keeps the newest
// records only: a reader left polling through a long stretch of virtual time (a test that waits for ever on a
// handle it never closed, while virtual time runs on) would otherwise grow it until the machine runs out of memory.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace sim
{

template <typename Record> class RecordLog
{
  public:
    // Far more than any test looks back on.
    static constexpr size_t kLimit = 100'000;

    void Add(Record record)
    {
        if (records_.size() == kLimit)
            records_.pop_front();
        records_.push_back(std::move(record));
    }

    // Oldest first.
    std::vector<Record> All() const { return {records_.begin(), records_.end()}; }

    template <typename Test> std::vector<Record> Where(Test test) const
    {
        std::vector<Record> matching;
        for (const Record& record : records_)
            if (test(record))
                matching.push_back(record);
        return matching;
    }

    void Clear() { records_.clear(); }

  private:
    std::deque<Record> records_;
};

} // namespace sim
