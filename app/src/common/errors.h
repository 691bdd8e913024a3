#pragma once

#include <stdexcept>
#include <string>

// The three kinds of failure the server link raises. They travel as exceptions
// and are caught only at the edges: controller ticks, the pairing screen and
// the item views.
namespace krova {

// A plain failure carrying a message; shown as "Exception: " + message.
class KrovaException : public std::runtime_error
{
public:
    explicit KrovaException(const std::string &message)
        : std::runtime_error("Exception: " + message)
        , m_message(message)
    { }
    [[nodiscard]] const std::string &message() const noexcept { return m_message; }

private:
    std::string m_message;
};

// A media request answered with a status other than 200 (and not 401).
class MediaStatusError : public KrovaException
{
public:
    explicit MediaStatusError(int status)
        : KrovaException("media " + std::to_string(status))
        , m_status(status)
    { }
    [[nodiscard]] int status() const noexcept { return m_status; }

private:
    int m_status;
};

// A program larger than the player takes (bytes or items): refused whole, so
// that the one playing goes on.
class ProgramTooLargeError : public KrovaException
{
public:
    using KrovaException::KrovaException;
};

// The service answered 401: the device token was rejected. Carries no message
// and is never displayed.
class UnauthorizedException : public std::exception
{
public:
    [[nodiscard]] const char *what() const noexcept override { return "UnauthorizedException"; }
};

// A member of an answer or document has the wrong JSON type.
class TypeMismatchError : public std::runtime_error
{
public:
    explicit TypeMismatchError(const std::string &what)
        : std::runtime_error(what)
    { }
};

// No HTTP answer: no network, name resolution, refused connection, TLS.
class NetworkError : public std::runtime_error
{
public:
    explicit NetworkError(const std::string &what)
        : std::runtime_error(what)
    { }
};

// An answer larger than the request allowed, given up before it was read whole.
class AnswerTooLargeError : public NetworkError
{
public:
    using NetworkError::NetworkError;
};

// The persistent key-value store could not be opened, written or cleared.
class StoreError : public std::runtime_error
{
public:
    explicit StoreError(const std::string &what)
        : std::runtime_error(what)
    { }
};

} // namespace krova
