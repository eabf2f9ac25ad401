// Viewers per camera with a bounded number of rows: the label values of an exposition must
// not grow with whatever camera names clients ask for. Once every row holds a camera with
// viewers, further cameras are counted together in one overflow row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

class CameraTable {
public:
    static constexpr size_t kNameMax = 64;  // longer names are cut
    static constexpr std::string_view kOverflow = "_other";
    static constexpr int kOverflowRow = -1;

    explicit CameraTable(size_t rows) : rows_(rows) {}

    // One more viewer of the camera; the returned row is given back to leave().
    int enter(std::string_view server, std::string_view camera);
    void leave(int row);

    struct Row {
        std::string server;
        std::string camera;
        int64_t viewers = 0;
    };
    // The rows as they are now, the overflow row last (when it was ever used).
    std::vector<Row> snapshot() const;
    size_t capacity() const { return rows_; }

private:
    mutable std::mutex lock_;
    const size_t rows_;
    std::vector<Row> table_;
    Row overflow_{std::string(kOverflow), std::string(kOverflow), 0};
    bool overflowUsed_ = false;
};

}  // namespace metrics
