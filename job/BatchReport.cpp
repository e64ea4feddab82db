#include "job/BatchReport.h"

namespace quillet {

namespace {

std::string pages(int count, const char* what) {
    return std::to_string(count) + (count == 1 ? " page " : " pages ") + what;
}

std::string joined(const std::vector<std::string>& parts, const char* between) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += between;
        }
        text += part;
    }
    return text;
}

} // namespace

std::string pageNotSavedText(int pageNumber, const std::string& reason) {
    return "Page " + std::to_string(pageNumber) + " was not saved: " + reason;
}

std::string batchSummaryText(const BatchSummary& summary) {
    std::string text;
    if (summary.pagesWritten > 0 || summary.previews == 0) {
        text = pages(summary.pagesWritten, "saved");
    }
    if (summary.previews > 0) {
        text += (text.empty() ? pages(summary.previews, "shown")
                              : ", " + std::to_string(summary.previews) + " shown");
    }
    if (summary.pagesNotSaved > 0) {
        text += ", " + std::to_string(summary.pagesNotSaved) + " not saved";
    }
    return text;
}

std::string folderFallbackText(const std::string& chosen, const std::string& reason,
                               const std::string& fallback) {
    return "Pages go to " + fallback + ": " + chosen + " cannot be written (" + reason + ")";
}

void BatchReport::begin() {
    summary_.clear();
    notes_.clear();
}

void BatchReport::folderFellBack(const std::string& note) {
    notes_.push_back(note);
}

void BatchReport::pageNotSaved(int pageNumber, const std::string& reason) {
    notes_.push_back(pageNotSavedText(pageNumber, reason));
}

void BatchReport::ended(const BatchSummary& summary) {
    summary_ = batchSummaryText(summary);
}

std::vector<std::string> BatchReport::parts() const {
    std::vector<std::string> all;
    if (!summary_.empty()) {
        all.push_back(summary_);
    }
    all.insert(all.end(), notes_.begin(), notes_.end());
    return all;
}

std::string BatchReport::line() const {
    return joined(parts(), "; ");
}

std::string BatchReport::details() const {
    return joined(parts(), "\n");
}

} // namespace quillet
