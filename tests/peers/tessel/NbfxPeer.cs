// Mono's binary XML writer and reader as an independent peer for the
// korvidane codec.
//   mono NbfxPeer.exe samples  -> one line per document Mono wrote:
//                                 hex <TAB> session strings (hex, comma separated) <TAB> events
//   mono NbfxPeer.exe read     -> for each line of hex documents on stdin, the events Mono reads
// Events: S:prefix:name | E | N:prefix:namespace | A:prefix:name=value | T:value, joined by '|'.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Text;
using System.Xml;

class NbfxPeer {
  static XmlDictionary StaticDictionary() {
    var asm = Assembly.Load("System.ServiceModel, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089");
    var t = asm.GetType("System.ServiceModel.Constants");
    var strings = (string[]) t.GetField("dict_strings", BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Public).GetValue(null);
    var d = new XmlDictionary();
    foreach (var s in strings) d.Add(s);
    return d;
  }

  static string Hex(byte[] b) {
    var sb = new StringBuilder();
    foreach (var x in b) sb.Append(x.ToString("x2"));
    return sb.ToString();
  }

  static byte[] Unhex(string s) {
    var b = new byte[s.Length / 2];
    for (int i = 0; i < b.Length; i++) b[i] = Convert.ToByte(s.Substring(2 * i, 2), 16);
    return b;
  }

  static string Dump(XmlDictionaryReader r) {
    var ev = new List<string>();
    while (r.Read()) {
      switch (r.NodeType) {
        case XmlNodeType.Element:
          ev.Add("S:" + r.Prefix + ":" + r.LocalName);
          bool empty = r.IsEmptyElement;
          if (r.MoveToFirstAttribute()) {
            do {
              if (r.Prefix == "xmlns") ev.Add("N:" + r.LocalName + ":" + r.Value);
              else if (r.Prefix == "" && r.LocalName == "xmlns") ev.Add("N::" + r.Value);
              else ev.Add("A:" + r.Prefix + ":" + r.LocalName + "=" + r.Value);
            } while (r.MoveToNextAttribute());
            r.MoveToElement();
          }
          if (empty) ev.Add("E");
          break;
        case XmlNodeType.EndElement:
          ev.Add("E");
          break;
        case XmlNodeType.Text:
        case XmlNodeType.CDATA:
        case XmlNodeType.SignificantWhitespace:
        case XmlNodeType.Whitespace:
          ev.Add("T:" + r.Value);
          break;
      }
    }
    return string.Join("|", ev);
  }

  delegate void Body(XmlDictionaryWriter w, Func<string, XmlDictionaryString> s, Func<string, XmlDictionaryString> x);

  static void Sample(XmlDictionary dict, string[] sessionStrings, Body body) {
    var session = new XmlBinaryWriterSession();
    var extra = new XmlDictionary();
    var extraStrings = new Dictionary<string, XmlDictionaryString>();
    foreach (var s in sessionStrings) {
      var ds = extra.Add(s);
      int key;
      session.TryAdd(ds, out key);
      extraStrings[s] = ds;
    }
    var ms = new MemoryStream();
    var w = XmlDictionaryWriter.CreateBinaryWriter(ms, dict, session, false);
    Func<string, XmlDictionaryString> st = name => {
      XmlDictionaryString r;
      if (!dict.TryLookup(name, out r)) throw new Exception("not static: " + name);
      return r;
    };
    body(w, st, name => extraStrings[name]);
    w.Flush();
    var bytes = ms.ToArray();
    var readerSession = new XmlBinaryReaderSession();
    for (int i = 0; i < sessionStrings.Length; i++) readerSession.Add(i, sessionStrings[i]);
    var reader = XmlDictionaryReader.CreateBinaryReader(bytes, 0, bytes.Length, dict, XmlDictionaryReaderQuotas.Max, readerSession);
    var sess = new List<string>();
    foreach (var s in sessionStrings) sess.Add(Hex(Encoding.UTF8.GetBytes(s)));
    Console.WriteLine(Hex(bytes) + "\t" + string.Join(",", sess) + "\t" + Dump(reader));
  }

  static void Samples(XmlDictionary dict) {
    const string soap = "http://www.w3.org/2003/05/soap-envelope";
    const string wsa = "http://www.w3.org/2005/08/addressing";
    const string rm = "http://schemas.xmlsoap.org/ws/2005/02/rm";
    // A SOAP reply as WCF writes it: dictionary names, a session-dictionary body.
    Sample(dict, new[] { "GetBlockDataResponse", "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1", "GetBlockDataResult", "BlockAlgInValues" }, (w, s, x) => {
      w.WriteStartElement("s", s("Envelope"), s(soap));
      w.WriteXmlnsAttribute("a", wsa);
      w.WriteStartElement("s", s("Header"), s(soap));
      w.WriteStartElement("a", s("Action"), s(wsa));
      w.WriteStartAttribute("s", s("mustUnderstand"), s(soap));
      w.WriteValue(1);
      w.WriteEndAttribute();
      w.WriteString("urn:reply");
      w.WriteEndElement();
      w.WriteStartElement("r", s("Sequence"), s(rm));
      w.WriteStartElement("r", s("Identifier"), s(rm));
      w.WriteValue(new UniqueId(new Guid("00112233-4455-6677-8899-aabbccddeeff")));
      w.WriteEndElement();
      w.WriteStartElement("r", s("MessageNumber"), s(rm));
      w.WriteValue(3);
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteStartElement("s", s("Body"), s(soap));
      w.WriteStartElement(x("GetBlockDataResponse"), x("Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1"));
      w.WriteStartElement(x("GetBlockDataResult"), x("Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1"));
      w.WriteStartElement(x("BlockAlgInValues"), x("Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1"));
      w.WriteElementString("TextValue", "Grüße €");
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
    });
    // Typed values whose text forms both readers share.
    Sample(dict, new string[0], (w, s, x) => {
      w.WriteStartElement("v");
      foreach (var i in new long[] { 0, 1, -1, 127, -128, 200, 32767, -32768, 70000, -70000, 2147483647, -2147483648, 4294967296, long.MaxValue, long.MinValue }) {
        w.WriteStartElement("i");
        w.WriteValue(i);
        w.WriteEndElement();
      }
      foreach (var d in new double[] { 1.5, -0.25, 2.718281828459045, 123456.125, 0.1 }) {
        w.WriteStartElement("d");
        w.WriteValue(d);
        w.WriteEndElement();
      }
      w.WriteStartElement("f");
      w.WriteValue(1.1f);
      w.WriteEndElement();
      w.WriteStartElement("b");
      w.WriteValue(true);
      w.WriteEndElement();
      w.WriteStartElement("b");
      w.WriteValue(false);
      w.WriteEndElement();
      w.WriteStartElement("u");
      w.WriteValue((object) ulong.MaxValue);
      w.WriteEndElement();
      w.WriteStartElement("x");
      w.WriteBase64(new byte[] { 0, 1, 2, 3, 4, 5, 6, 7, 250 }, 0, 9);
      w.WriteEndElement();
      w.WriteStartElement("x");
      var big = new byte[300];
      for (int i = 0; i < big.Length; i++) big[i] = (byte) i;
      w.WriteBase64(big, 0, big.Length);
      w.WriteEndElement();
      w.WriteStartElement("t");
      w.WriteString(new string('z', 300));
      w.WriteEndElement();
      w.WriteStartElement("t");
      w.WriteString(new string('y', 70000));
      w.WriteEndElement();
      w.WriteStartElement("q");
      w.WriteAttributeString("p", "attr", "urn:p", "value");
      w.WriteAttributeString("plain", "v2");
      w.WriteString("");
      w.WriteEndElement();
      w.WriteStartElement("uid");
      w.WriteValue(new UniqueId(new Guid("33221100-5544-7766-8899-aabbccddeeff")));
      w.WriteEndElement();
      w.WriteComment("skipped");
      w.WriteStartElement("s", "Fault", soap);
      w.WriteStartElement("s", s("Code"), s(soap));
      w.WriteStartElement("s", s("Value"), s(soap));
      w.WriteQualifiedName(s("MustUnderstand"), s(soap));
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
    });
  }

  static void Read(XmlDictionary dict) {
    string line;
    while ((line = Console.ReadLine()) != null) {
      line = line.Trim();
      if (line.Length == 0) continue;
      var bytes = Unhex(line);
      try {
        var reader = XmlDictionaryReader.CreateBinaryReader(bytes, 0, bytes.Length, dict, XmlDictionaryReaderQuotas.Max, new XmlBinaryReaderSession());
        Console.WriteLine(Dump(reader));
      } catch (Exception e) {
        Console.WriteLine("ERROR " + e.GetType().Name + ": " + e.Message.Replace('\n', ' '));
      }
      Console.Out.Flush();
    }
  }

  // Reads the document `iterations` times, touching every name and value; prints MB/s.
  static void Bench(XmlDictionary dict, string path, int iterations) {
    var bytes = File.ReadAllBytes(path);
    long touched = 0;
    var watch = System.Diagnostics.Stopwatch.StartNew();
    for (int i = 0; i < iterations; i++) {
      var r = XmlDictionaryReader.CreateBinaryReader(bytes, 0, bytes.Length, dict, XmlDictionaryReaderQuotas.Max, new XmlBinaryReaderSession());
      while (r.Read()) {
        touched += r.LocalName.Length;
        if (r.NodeType == XmlNodeType.Text) touched += r.Value.Length;
        if (r.MoveToFirstAttribute()) {
          do { touched += r.Value.Length; } while (r.MoveToNextAttribute());
          r.MoveToElement();
        }
      }
    }
    double s = watch.Elapsed.TotalSeconds;
    Console.WriteLine("decode_mb_per_s " + (bytes.Length * (double) iterations / s / 1e6).ToString(System.Globalization.CultureInfo.InvariantCulture) + " " + touched);
  }

  static int Main(string[] args) {
    var dict = StaticDictionary();
    if (args.Length == 3 && args[0] == "bench") { Bench(dict, args[1], int.Parse(args[2])); return 0; }
    if (args.Length == 1 && args[0] == "samples") { Samples(dict); return 0; }
    if (args.Length == 1 && args[0] == "read") { Read(dict); return 0; }
    Console.Error.WriteLine("usage: NbfxPeer.exe samples|read");
    return 2;
  }
}
