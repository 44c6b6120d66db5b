// A short session with a gateway through the .NET binding.
// Usage: mono Example.exe [PORT_INDEX]   (gateway on 127.0.0.1, port 5000 + 100 * PORT_INDEX)

using System;
using System.Text;
using Korvane;

internal static class Example
{
    private static int Main(string[] args)
    {
        int portIndex = args.Length > 0 ? int.Parse(args[0]) : 0;
        Console.WriteLine(KorvaneResult.LibraryVersion);
        using (var dev = new KorvaneDevice("127.0.0.1", portIndex, bitRate: 400, timeoutMs: 1000))
        {
            dev.WriteEepromPollAck(0x0100, Encoding.ASCII.GetBytes("Hello, EEPROM"), pollLimit: 50);
            Console.WriteLine(Encoding.ASCII.GetString(dev.ReadEeprom(0x0100, 13)));  // EEPROM at 7-bit 0x50
            dev.Write(0x90, new byte[] { 0x00 });            // sensor at 7-bit 0x48: register pointer 0
            Console.WriteLine(BitConverter.ToString(dev.Read(0x90, 2)));
            dev.WriteDigital(0x00FF);
            Console.WriteLine(dev.ReadDigital());
            // start, write 00 to 0x90, repeated start, read 2 bytes from 0x90, stop
            var seq = dev.RunSequence(new byte[] { 1, 2, 0x90, 1, 0x00, 1, 3, 0x90, 2, 4 });
            Console.WriteLine("{0}, reply value {1}", BitConverter.ToString(seq.Data), seq.ReplyValue);
            Console.WriteLine(dev.GetStatus());
            try
            {
                dev.Read(0x20, 1);                            // nothing answers at 7-bit 0x10
            }
            catch (KorvaneException e)
            {
                Console.WriteLine("0x{0:X}: {1}", e.Code, e.Text);
            }
        }
        Console.WriteLine(KorvaneResult.Text(KorvaneResult.Timeout));
        return 0;
    }
}
