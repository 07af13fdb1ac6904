// Small helpers shared by the library's tests.
#pragma once

#include <Eigen/Core>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <string>

#include "vimora/error.h"

namespace vimora_test {

// The message of the library error that `action` raises, or "no error".
inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const vimora::BaseRuntimeError& e) {
        return e.what();
    }
    return "no error";
}

// The XML of a network of the given layer elements, linked in a chain _input -> ids[0] -> ...
// -> ids[last] -> _output.
inline std::string chain_net(Eigen::Index ninput, Eigen::Index noutput,
                             const std::vector<std::string>& layers,
                             const std::vector<std::string>& ids) {
    std::string xml = "<NN magic=\"VimNNpar\" ninput=\"" + std::to_string(ninput) + "\" noutput=\"" +
                      std::to_string(noutput) + "\"><layers>";
    for (const auto& layer : layers) xml += layer;
    xml += "</layers><links>";
    std::string previous = "_input";
    for (const auto& id : ids) {
        xml += "<link from_id=\"" + previous + "\" to_id=\"" + id + "\"/>";
        previous = id;
    }
    return xml + "<link from_id=\"" + previous + "\" to_id=\"_output\"/></links></NN>";
}

// A rows x cols matrix of values drawn evenly from [lo, hi), filled in storage order.
inline Eigen::MatrixXf random_matrix(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols,
                                     float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> value(lo, hi);
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
    return m;
}

// The numbers of a printed text, one vector a line.
inline std::vector<std::vector<double>> parse_rows(const std::string& text) {
    std::vector<std::vector<double>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        rows.emplace_back();
        for (double v; values >> v;) rows.back().push_back(v);
    }
    return rows;
}

// The numbers of a printed text as columns, one a line; lines of unequal length are refused.
inline Eigen::MatrixXd printed_frames(const std::string& text) {
    const std::vector<std::vector<double>> rows = parse_rows(text);
    Eigen::MatrixXd m(rows.empty() ? 0 : Eigen::Index(rows[0].size()), Eigen::Index(rows.size()));
    for (std::size_t t = 0; t < rows.size(); ++t) {
        if (Eigen::Index(rows[t].size()) != m.rows())
            throw std::runtime_error("line " + std::to_string(t) + " holds another number of values");
        for (Eigen::Index r = 0; r < m.rows(); ++r) m(r, Eigen::Index(t)) = rows[t][std::size_t(r)];
    }
    return m;
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("vimora_test_" + std::to_string(std::random_device{}()) + "_" +
                 std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vimora_test
