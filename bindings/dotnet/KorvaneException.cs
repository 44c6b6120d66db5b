using System;
using System.Text;

namespace Korvane
{
    /// <summary>Result codes of the library that a program may want to tell apart.</summary>
    /// <remarks>
    /// Device codes carry the device kind (1 for I2C) in bits 8-15 and the gateway's reply
    /// status in bits 0-7; transport codes sit in bits 16-23.
    /// </remarks>
    public static class KorvaneResult
    {
        public const int Ok = 0x0;
        public const int ConnectionRefused = 0x1;
        public const int EepromFailed = 0x2;
        public const int CommandFailed = 0xFF;
        public const int SocketError = 0x20000;
        public const int NotConnected = 0x30000;
        public const int Timeout = 0x40000;
        public const int NotAllowedNow = 0x50000;
        public const int NotInitialized = 0x60000;
        public const int BadChecksum = 0xA0000;
        public const int NotConfirmed = 0xB0000;
        public const int BadConfirmation = 0xC0000;
        public const int InvalidHandle = 0x900000;
        public const int InvalidDeviceType = 0x910000;
        public const int InvalidParameter = 0x920000;
        public const int I2CNack = 0x120;
        public const int I2CBusTimeout = 0x121;
        public const int I2CPollTimeout = 0x125;

        /// <summary>The library's English text for a result code (any 32-bit value).</summary>
        public static string Text(int code)
        {
            return KorvaneText.Fetch((buffer, length) => KorvaneNative.I2CErrorMessage(code, buffer, length));
        }

        /// <summary>The library's version text.</summary>
        public static string LibraryVersion
        {
            get { return KorvaneText.Fetch(KorvaneNative.DLLInfo); }
        }
    }

    /// <summary>A call of the library failed: <see cref="Code"/> is its result code and
    /// <see cref="Text"/> the library's text for it.</summary>
    public class KorvaneException : Exception
    {
        /// <summary>The library's result code.</summary>
        public int Code { get; private set; }

        /// <summary>The library's English text for <see cref="Code"/>.</summary>
        public string Text { get; private set; }

        public KorvaneException(int code)
            : this(code, KorvaneResult.Text(code))
        {
        }

        public KorvaneException(int code, string text)
            : base(string.Format("{0} (result code 0x{1:X})", text, code))
        {
            Code = code;
            Text = text;
        }

        /// <summary>Throws a <see cref="KorvaneException"/> for a nonzero result code.</summary>
        public static void Check(int code)
        {
            if (code != KorvaneResult.Ok)
                throw new KorvaneException(code);
        }
    }

    // Texts the library copies into a caller's buffer.
    internal static class KorvaneText
    {
        internal delegate int Filler(byte[] buffer, int length);

        // The library cuts a text to the buffer and returns the bytes written with the NUL:
        // a result equal to the buffer length may be a cut text, so ask again with more room.
        internal static string Fetch(Filler fill)
        {
            for (int size = 64; ; size *= 4)
            {
                var buffer = new byte[size];
                int written = fill(buffer, size);
                if (written < size || size >= 1 << 16)
                    return Decode(buffer, written - 1);
            }
        }

        // Texts are single-byte strings; each byte is taken as the character of that value.
        internal static string Decode(byte[] buffer, int maxLength)
        {
            int n = 0;
            while (n < maxLength && n < buffer.Length && buffer[n] != 0)
                n++;
            var text = new StringBuilder(n);
            for (int i = 0; i < n; i++)
                text.Append((char)buffer[i]);
            return text.ToString();
        }
    }
}
