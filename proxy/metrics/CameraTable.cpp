/*
 * Maps each server and camera pair to a row index that the caller keeps from enter() until its one
 * leave(). Rows are never erased or moved, and one is given to another camera only at zero
 * viewers, so a kept index stays right. One mutex covers the rows and the overflow count.
 */
#include "metrics/CameraTable.h"

#include <strings.h>

namespace metrics {

namespace {

std::string cut(std::string_view name)
{
    return std::string(name.substr(0, CameraTable::kNameMax));
}

bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int CameraTable::enter(std::string_view server, std::string_view camera)
{
    // Cut before the search, so names that differ only after byte 64, or only in letter case,
    // share a row.
    const std::string s = cut(server), c = cut(camera);
    std::lock_guard guard(lock_);
    int idle = -1;
    for (size_t i = 0; i < table_.size(); ++i) {
        Row& r = table_[i];
        if (sameName(r.server, s) && sameName(r.camera, c)) {
            ++r.viewers;
            return int(i);
        }
        if (r.viewers == 0 && idle < 0) idle = int(i);
    }
    // A camera nobody watches any more gives its row up only when a new one needs it, so
    // that its last value (0) stays visible until then.
    if (table_.size() < rows_) {
        table_.push_back(Row{s, c, 1});
        return int(table_.size() - 1);
    }
    if (idle >= 0) {
        table_[size_t(idle)] = Row{s, c, 1};
        return idle;
    }
    // A viewer counted here stays here until leave(), even if a row falls idle meanwhile.
    overflowUsed_ = true;
    ++overflow_.viewers;
    return kOverflowRow;
}

void CameraTable::leave(int row)
{
    std::lock_guard guard(lock_);
    if (row == kOverflowRow)
        --overflow_.viewers;
    else if (row >= 0 && size_t(row) < table_.size())
        --table_[size_t(row)].viewers;
}

std::vector<CameraTable::Row> CameraTable::snapshot() const
{
    std::lock_guard guard(lock_);
    std::vector<Row> rows = table_;
    if (overflowUsed_) rows.push_back(overflow_);
    return rows;
}

}  // namespace metrics
