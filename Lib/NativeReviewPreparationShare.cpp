// The share program's part of the review preparation: what another program shares, loaded from its
// item providers one attachment at a time, each load within its own time limit.

#include "Lib/NativeReviewPreparation.h"

#include "Lib/ShareProviderRequest.h"
#include "Lib/ShareWrites.h"
#include "Lib/StagedCopy.h"
#include "Lib/StagedName.h"
#include "platform/core/Ascii.h"
#include "platform/core/Background.h"
#include "platform/core/Json.h"
#include "platform/core/MainActor.h"
#include "platform/core/PlatformError.h"
#include "platform/core/Text.h"
#include "platform/core/Url.h"
#include "platform/files/FileMove.h"
#include "platform/files/Folders.h"
#include "platform/intents/ItemProvider.h"
#include "platform/types/Image.h"
#include "platform/types/TypeIdentifiers.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::lib {

namespace fs = std::filesystem;
using platform::ItemProvider;
using platform::PlatformError;
using platform::ProvidedValue;
namespace file_error = platform::file_error;
namespace types = platform::types;

namespace {

// Each load, with its conversion or copy; a share of n attachments may take n times as long.
constexpr std::chrono::seconds loadLimit{30};

using FileRequest = ShareProviderRequest<Kivo3StagedFile>;

std::exception_ptr fileFailure(long code) { return std::make_exception_ptr(PlatformError::file(code)); }

// Deletes a file this preparation wrote, by name inside the staging folder.
void removeStaged(const fs::path& root, const std::string& name) {
    platform::files::Fd folder;
    if (platform::folders::openFolder(root, false, folder) == 0) ::unlinkat(folder.fd, name.c_str(), 0);
}

// ---- Writes that must end before the program does

struct Writes {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    bool closed = false;
    std::atomic<bool> stopping{false};
};

Writes& writes() {
    // Never destroyed: a write may still end while the process exits.
    static auto* all = new Writes;
    return *all;
}

// ---- Copying a delivered file

// Read a chunk at a time: large enough to copy fast, small enough that a stop is seen at once.
constexpr std::size_t copyChunk = std::size_t{1} << 20;

std::string_view pathExtension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

bool allZero(const char* bytes, std::size_t size) {
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// Copies the first `size` bytes of `in` (stagingCopySize: fewer when it ends early; for 0, all of
// it up to platform::files::unsizedFileLimit, else EFBIG) to the start of `out`, asking `stop`
// before each chunk. Chunks of zeros are left as holes (the length is set at the end), so a sparse
// file stays sparse where it is staged. 0, ECANCELED when stopped, or the errno of the failure.
int copyUntilStopped(int in, int out, off_t size, const std::function<bool()>& stop) {
    std::unique_ptr<char[]> buffer(new char[copyChunk]);
    const bool unsized = size == 0;
    off_t length = 0;
    for (;;) {
        if (stop()) return ECANCELED;
        std::size_t want = copyChunk;
        if (!unsized) {
            if (length >= size) break;
            want = static_cast<std::size_t>(std::min<off_t>(size - length, off_t(copyChunk)));
        }
        ssize_t n = ::read(in, buffer.get(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        if (unsized && static_cast<std::size_t>(length + n) > platform::files::unsizedFileLimit) return EFBIG;
        auto got = static_cast<std::size_t>(n);
        if (!allZero(buffer.get(), got)) {
            for (std::size_t done = 0; done < got;) {
                ssize_t written = ::pwrite(out, buffer.get() + done, got - done, length + off_t(done));
                if (written < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                done += static_cast<std::size_t>(written);
            }
        }
        length += n;
    }
    return ::ftruncate(out, length) == 0 ? 0 : errno;
}

// The delivered file copied into the staging folder, as NativeReviewPreparation::stageFile names
// and describes it. The copy is written under a hidden temporary name and takes its staged name
// only when whole, so no partial file ever looks staged; when `stop` answers true it ends, its
// file removed, with the cancellation error.
Kivo3StagedFile copyIntoStaging(const fs::path& source, const fs::path& root,
                                const std::optional<std::string>& suggested, std::string_view type,
                                const std::function<bool()>& stop) {
    const auto& sourceText = source.native();
    auto sourceName = std::string(lastPathComponent(sourceText));
    auto name = stagedFileName(sourceName, atomicStagedNameLimit);
    auto temporary = "." + name + ".part";
    auto destination = root / name;

    // The command line's paths are relative to where the program was started.
    auto in = openStagingSource(source.is_absolute() ? source : fs::absolute(source));
    auto size = stagingCopySize(in.fd, source);

    auto folder = platform::folders::openFolderToWrite(root, destination);
    platform::files::Fd out;
    if (int error = platform::folders::openIn(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, out, 0600))
        throw PlatformError::posix(error, "Cannot write " + destination.string());
    auto fail = [&](int error) {
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        if (error == ECANCELED) throw platform::CancellationError();
        // A pseudo-file that never ends cannot be read as a whole.
        if (error == EFBIG) throw PlatformError::file(file_error::readUnknown);
        throw PlatformError::posix(error, "Cannot copy " + source.string());
    };
    if (int error = copyUntilStopped(in.fd, out.fd, size, stop)) fail(error);
    if (::fsync(out.fd) != 0) fail(errno);
    int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) fail(errno);
    if (stop()) fail(ECANCELED);
    if (int error = platform::files::renameNoReplace(folder.fd, temporary.c_str(), folder.fd, name.c_str()))
        fail(error);

    std::optional<std::string> mime;
    if (auto extension = pathExtension(sourceName); !extension.empty())
        if (auto identifier = types::typeForExtension(extension, types::data))
            mime = types::preferredMimeType(*identifier);
    if (!mime) mime = types::preferredMimeType(type);
    return Kivo3StagedFile{
        std::move(name),
        platform::json::repairUtf8(suggested ? *suggested : sourceName),
        mime.value_or("application/octet-stream"),
    };
}

// ---- Texts and links

void answerText(const std::shared_ptr<ShareProviderRequest<std::string>>& request, ProvidedValue value,
                const std::optional<PlatformError>& error) {
    if (error) {
        request->finish(std::make_exception_ptr(*error));
        return;
    }
    std::optional<std::string> candidate;
    switch (value.kind) {
    case ProvidedValue::Kind::url:
    case ProvidedValue::Kind::text: candidate = std::move(value.content); break;
    case ProvidedValue::Kind::data:
        if (platform::json::isValidUtf8(value.content)) candidate = std::move(value.content);
        break;
    default: break;
    }
    if (!candidate || platform::text::trimmed(*candidate).empty()) {
        request->finish(fileFailure(file_error::readUnknown));
        return;
    }
    request->finish(std::move(*candidate));
}

std::function<void()> textLoad(std::shared_ptr<ItemProvider> provider, std::string type,
                               std::shared_ptr<ShareProviderRequest<std::string>> request) {
    return [provider = std::move(provider), type = std::move(type), request = std::move(request)] {
        provider->loadItem(type, [request](ProvidedValue value, std::optional<PlatformError> error) {
            answerText(request, std::move(value), error);
        });
    };
}

// ---- Images

struct ImageJob {
    std::shared_ptr<FileRequest> request;
    fs::path root;
    std::string filename;
    std::string originalName;
    // The destination is named before the load: a provider that answered twice would otherwise
    // replace, and then delete, the file of its first answer.
    std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
};

// The bytes of the image file a provider delivered. Only a regular file is read: a FIFO would block
// and a device never end. None for a file too large to hold an image that decodes.
std::optional<std::string> readImageFile(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) throw PlatformError::file(file_error::readInvalidFileName);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw PlatformError::fileRead(errno, path);
    if (!S_ISREG(info.st_mode)) throw PlatformError::file(file_error::readUnsupportedScheme);
    platform::files::Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) throw PlatformError::fileRead(errno, path);
    if (::fstat(file.fd, &info) != 0) throw PlatformError::fileRead(errno, path);
    if (!S_ISREG(info.st_mode)) throw PlatformError::file(file_error::readUnsupportedScheme);
    std::string bytes;
    // A file that grows while it is read is held to the same limit.
    int error = platform::files::readAll(file.fd, bytes, INT_MAX);
    if (error == EFBIG) return std::nullopt;
    if (error != 0) throw PlatformError::fileRead(error, path);
    return bytes;
}

// Off the main actor: the image as a PNG file in the staging folder, and the outcome to the wait.
void convertImage(const ImageJob& job, std::optional<platform::Bitmap> image,
                  const std::optional<PlatformError>& error) {
    if (error) {
        job.request->finish(std::make_exception_ptr(*error));
        return;
    }
    ShareWrite write;
    if (!write) {
        job.request->finish(std::make_exception_ptr(platform::CancellationError()));
        return;
    }
    try {
        std::optional<std::string> png;
        if (image) png = platform::encodePng(*image);
        if (!png) throw PlatformError::file(file_error::readCorruptFile);
        auto destination = job.root / job.filename;
        auto folder = platform::folders::openFolderToWrite(job.root, destination);
        // Not begun when nobody waits for it any longer.
        if (ShareWrite::stopping() || job.request->resolved()) throw platform::CancellationError();
        platform::folders::writeAtomically(folder.fd, destination, *png, 0600);
    } catch (...) {
        removeStaged(job.root, job.filename);
        job.request->finish(std::current_exception());
        return;
    }
    // Nobody waits for a file that comes after the time limit or the cancellation.
    if (!job.request->finish(Kivo3StagedFile{job.filename, job.originalName, "image/png"}))
        removeStaged(job.root, job.filename);
}

void imageFromFile(const ImageJob& job, const std::optional<fs::path>& file,
                   const std::optional<PlatformError>& error) {
    if (error) return convertImage(job, std::nullopt, error);
    if (!file) return convertImage(job, std::nullopt, PlatformError::file(file_error::noSuchFile));
    std::optional<platform::Bitmap> image;
    try {
        // Read while the provider still keeps the file. The decoder refuses a picture larger than
        // it accepts from its header, before any pixel is allocated.
        if (auto bytes = readImageFile(*file)) image = platform::decodeImage(*bytes);
    } catch (const PlatformError& failure) {
        return convertImage(job, std::nullopt, failure);
    } catch (...) {
        job.request->finish(std::current_exception());
        return;
    }
    convertImage(job, std::move(image), std::nullopt);
}

std::function<void()> imageLoad(std::shared_ptr<ItemProvider> provider, bool canLoadImage, ImageJob job) {
    return [provider = std::move(provider), canLoadImage, job = std::move(job)] {
        // Decoding and writing a large picture must not hold the main actor.
        boost::asio::post(platform::backgroundPool(), [provider, canLoadImage, job] {
            try {
                if (canLoadImage) {
                    provider->loadImageObject(
                        [job](std::optional<platform::Bitmap> image, std::optional<PlatformError> error) {
                            if (job.answered->exchange(true)) return;
                            convertImage(job, std::move(image), error);
                        });
                } else {
                    provider->loadFileRepresentation(
                        std::string(types::image),
                        [job](std::optional<fs::path> file, std::optional<PlatformError> error) {
                            if (job.answered->exchange(true)) return;
                            imageFromFile(job, file, error);
                        });
                }
            } catch (...) {
                job.request->finish(std::current_exception());
            }
        });
    };
}

// ---- Files

struct FileJob {
    std::shared_ptr<FileRequest> request;
    fs::path root;
    std::optional<std::string> suggested;
    std::string type;
};

// The file a file-URL value names: a URL, or a URL's bytes. None for another kind of value or for
// bytes that are no URL; a URL of another scheme, or of another machine, is refused.
std::optional<fs::path> fileUrlPath(const ProvidedValue& value) {
    if (value.kind != ProvidedValue::Kind::url && value.kind != ProvidedValue::Kind::data) return std::nullopt;
    auto url = platform::Url::parse(value.content);
    if (!url) return std::nullopt;
    if (!platform::ascii::equalsIgnoringCase(url->scheme(), "file") ||
        !(url->host().empty() || platform::ascii::equalsIgnoringCase(url->host(), "localhost")))
        throw PlatformError::file(file_error::readUnsupportedScheme);
    return fs::path(platform::percentDecoded(url->path()));
}

// Off the main actor: the delivered file copied into the staging folder, and the outcome to the
// wait.
void copyFile(const FileJob& job, const std::optional<fs::path>& file, const std::optional<PlatformError>& error) {
    if (error) {
        job.request->finish(std::make_exception_ptr(*error));
        return;
    }
    if (!file) {
        job.request->finish(fileFailure(file_error::noSuchFile));
        return;
    }
    ShareWrite write;
    std::optional<Kivo3StagedFile> record;
    try {
        if (!write) throw platform::CancellationError();
        // Stops once nobody waits for the file: after the time limit, a cancellation, or when the
        // program ends.
        auto request = job.request;
        record = copyIntoStaging(*file, job.root, job.suggested, job.type,
                                 [request] { return ShareWrite::stopping() || request->resolved(); });
    } catch (...) {
        job.request->finish(std::current_exception());
        return;
    }
    auto name = record->filename;
    if (!job.request->finish(std::move(*record))) removeStaged(job.root, name);
}

std::function<void()> fileLoad(std::shared_ptr<ItemProvider> provider, FileJob job) {
    return [provider = std::move(provider), job = std::move(job)] {
        boost::asio::post(platform::backgroundPool(), [provider, job] {
            try {
                if (job.type == types::fileURL) {
                    provider->loadItem(job.type, [job](ProvidedValue value, std::optional<PlatformError> error) {
                        if (error) return copyFile(job, std::nullopt, error);
                        std::optional<fs::path> file;
                        try {
                            file = fileUrlPath(value);
                        } catch (const PlatformError& refused) {
                            return copyFile(job, std::nullopt, refused);
                        }
                        copyFile(job, file, std::nullopt);
                    });
                } else {
                    provider->loadFileRepresentation(
                        job.type, [job](std::optional<fs::path> file, std::optional<PlatformError> error) {
                            copyFile(job, file, error);
                        });
                }
            } catch (...) {
                job.request->finish(std::current_exception());
            }
        });
    };
}

// ---- Link clean-up

// Whether `text` is the Markdown link whose label and target are both `link`.
bool isMarkdownLinkTo(std::string_view text, std::string_view link) {
    auto n = link.size();
    return text.size() == 2 * n + 4 && text.front() == '[' && text.substr(1, n) == link &&
           text.substr(n + 1, 2) == "](" && text.substr(n + 3, n) == link && text.back() == ')';
}

// Drops the item texts that only repeat one of the item's links, as such or as a Markdown link.
void dropLinkEchoes(std::vector<std::string>& texts, const std::vector<std::string>& links) {
    std::vector<std::string_view> trimmedLinks;
    for (auto& link : links) trimmedLinks.push_back(platform::text::trimmed(link));
    std::erase_if(texts, [&](const std::string& text) {
        auto trimmed = platform::text::trimmed(text);
        return std::any_of(trimmedLinks.begin(), trimmedLinks.end(),
                           [&](std::string_view link) { return trimmed == link || isMarkdownLinkTo(trimmed, link); });
    });
}

bool conforms(const std::shared_ptr<ItemProvider>& provider, std::string_view type) {
    return provider && provider->hasItemConformingTo(type);
}

enum class Row { imageObject, fileURL, imageFile, link, text, firstType, none };

struct Dispatch {
    Row row;
    // The type loaded, for the rows that name one.
    std::string type;
};

// What an attachment becomes: the first test that holds wins. A file URL also passes the URL test,
// and an image may also be a file URL, so the order decides.
Dispatch dispatch(const std::shared_ptr<ItemProvider>& attachment) {
    if (conforms(attachment, types::image) && attachment->canLoadImageObject()) return {Row::imageObject, {}};
    if (conforms(attachment, types::fileURL)) return {Row::fileURL, std::string(types::fileURL)};
    if (conforms(attachment, types::image)) return {Row::imageFile, {}};
    if (conforms(attachment, types::url)) return {Row::link, std::string(types::url)};
    if (conforms(attachment, types::plainText)) return {Row::text, std::string(types::plainText)};
    if (attachment) {
        auto registered = attachment->registeredTypeIdentifiers();
        if (!registered.empty()) return {Row::firstType, std::move(registered.front())};
    }
    return {Row::none, {}};
}

}  // namespace

ShareWrite::ShareWrite() {
    auto& all = writes();
    std::lock_guard hold(all.lock);
    if (all.closed) return;
    ++all.running;
    admitted_ = true;
}

ShareWrite::~ShareWrite() {
    if (!admitted_) return;
    auto& all = writes();
    std::lock_guard hold(all.lock);
    if (--all.running == 0) all.ended.notify_all();
}

bool ShareWrite::stopping() { return writes().stopping.load(); }

void stopShareWrites() {
    auto& all = writes();
    std::unique_lock hold(all.lock);
    all.closed = true;
    all.stopping = true;
    all.ended.wait(hold, [&] { return all.running == 0; });
}

platform::Awaitable<std::string> NativeReviewPreparation::readText(std::shared_ptr<ItemProvider> provider,
                                                                   std::string type) {
    platform::MainActor::assertOnMain();
    auto request = ShareProviderRequest<std::string>::make();
    // Texts are small: the load starts from here, on no other queue.
    auto start = textLoad(provider, type, request);
    co_return co_await request->value(loadLimit, std::move(start));
}

platform::Awaitable<Kivo3StagedFile> NativeReviewPreparation::stageImage(std::shared_ptr<ItemProvider> provider,
                                                                         fs::path root) {
    platform::MainActor::assertOnMain();
    bool canLoadImage = provider->canLoadImageObject();
    auto name = provider->suggestedName().value_or("image");
    ImageJob job;
    job.request = FileRequest::make();
    job.root = root;
    job.originalName = platform::json::repairUtf8(imageBaseName(name) + ".png");
    job.filename = stagedFileName(job.originalName, atomicStagedNameLimit);
    auto request = job.request;
    auto start = imageLoad(provider, canLoadImage, std::move(job));
    auto record = co_await request->value(loadLimit, std::move(start));
    staged.push_back(root / record.filename);
    co_return record;
}

platform::Awaitable<Kivo3StagedFile> NativeReviewPreparation::stage(std::shared_ptr<ItemProvider> provider,
                                                                    std::string type, fs::path root) {
    platform::MainActor::assertOnMain();
    FileJob job{FileRequest::make(), root, provider->suggestedName(), type};
    auto request = job.request;
    auto start = fileLoad(provider, std::move(job));
    auto record = co_await request->value(loadLimit, std::move(start));
    staged.push_back(root / record.filename);
    co_return record;
}

platform::Awaitable<Kivo3PendingKivo> NativeReviewPreparation::prepare(std::vector<platform::ExtensionItem> items,
                                                                       fs::path root) {
    platform::MainActor::assertOnMain();
    try {
        prepareDirectory(root);
        // Texts and links are read first and files staged after them, each load alone as before:
        // a capture too large for the inbox is then refused before any file is written.
        std::vector<std::string> texts, links;
        std::vector<std::pair<std::shared_ptr<ItemProvider>, Dispatch>> fileLoads;
        for (auto& item : items) {
            auto& attachments = item.attachments;
            bool hasImage = std::any_of(attachments.begin(), attachments.end(),
                                        [](auto& provider) { return conforms(provider, types::image); });
            bool hasPlainText = std::any_of(attachments.begin(), attachments.end(),
                                            [](auto& provider) { return conforms(provider, types::plainText); });
            std::vector<std::string> itemTexts, itemLinks;
            if (!hasPlainText && item.attributedContentText) itemTexts.push_back(*item.attributedContentText);

            for (auto& attachment : attachments) {
                co_await platform::throwIfCancelled();
                // Named, and moved into each call: g++ 12 mishandles temporaries of a co_await
                // expression.
                auto provider = attachment;
                auto decision = dispatch(attachment);
                switch (decision.row) {
                case Row::link: {
                    auto link = co_await readText(std::move(provider), std::move(decision.type));
                    itemLinks.push_back(std::move(link));
                    break;
                }
                case Row::text: {
                    auto text = co_await readText(std::move(provider), std::move(decision.type));
                    itemTexts.push_back(std::move(text));
                    break;
                }
                case Row::imageObject:
                case Row::fileURL:
                case Row::imageFile:
                case Row::firstType: fileLoads.emplace_back(std::move(provider), std::move(decision)); break;
                case Row::none: throw PlatformError::file(file_error::readUnknown);
                }
            }

            // An item that carries an image contributes no link, nor texts that only repeat one.
            if (hasImage && !itemLinks.empty()) {
                dropLinkEchoes(itemTexts, itemLinks);
                itemLinks.clear();
            }
            texts.insert(texts.end(), itemTexts.begin(), itemTexts.end());
            links.insert(links.end(), itemLinks.begin(), itemLinks.end());
        }
        checkSize(texts, links, fileLoads.size());

        // One at a time: at most one load of a share is outstanding.
        std::vector<Kivo3StagedFile> files;
        for (auto& [attachment, decision] : fileLoads) {
            co_await platform::throwIfCancelled();
            auto provider = attachment;
            auto folder = root;
            if (decision.row == Row::imageObject || decision.row == Row::imageFile) {
                auto file = co_await stageImage(std::move(provider), std::move(folder));
                files.push_back(std::move(file));
            } else {
                auto file = co_await stage(std::move(provider), std::move(decision.type), std::move(folder));
                files.push_back(std::move(file));
            }
        }
        co_await platform::throwIfCancelled();
        co_return capture(texts, links, files);
    } catch (...) {
        discard();
        throw;
    }
}

}  // namespace kivo::lib
