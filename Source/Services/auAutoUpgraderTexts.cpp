/*
 * Supplies the upgrader's wizard and message texts in 27 languages, laid out at compile time as
 * one table. UpgraderMessage(n) asks UpgraderLanguage for the current language, turns that
 * language and the message number into an id with UpgraderMessageId, and UpgraderString decodes
 * the id back into a block and a slot and returns the text as a QString. The language is chosen
 * once, lazily, from the system locale by UpgraderLanguageFor. It is kept in the single value
 * behind CurrentLanguage, which SetUpgraderLanguage overwrites. Message numbers that belong to no
 * screen, and ids that fall outside the table, come back as empty strings.
 */
#include "Services/auAutoUpgraderTexts.h"

#include <array>

namespace {

using Block = std::array<const char *, UpgraderMessageCount>;

// The messages a block carries, in order: 0-10, 16-18, 21, 22, 24, 25, 27, 28 and 30. The others
// (11-15, 19, 20, 23, 26, 29) belong to screens this program does not have and stay empty.
constexpr int UsedMessages[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 17, 18, 21, 22, 24, 25, 27, 28, 30};
// The number of texts every language block must supply. MakeBlock takes exactly this many, so a
// block with more strings does not compile. A new number added to UsedMessages needs a matching
// string, at the same position, in every block below.
constexpr int UsedCount = int(std::size(UsedMessages));

// Spreads a language's short list over the full message range: the k-th string lands at message
// UsedMessages[k]. For example, the twelfth string, "&OK" in English, is k = 11, and
// UsedMessages[11] is 16, so it becomes message 16. The last one, k = 20, becomes message 30, the
// lost-connection text. Being constexpr, this runs while compiling, and the table holds only
// pointers to literals.
constexpr Block MakeBlock(const std::array<const char *, UsedCount> &used)
{
    // Every slot first gets an empty literal, so the unused messages 11-15, 19, 20, 23, 26, 29 and
    // any slot above 30 hold a valid pointer and convert to an empty QString like any other text.
    Block b{};
    // The reference binds each slot itself, so the assignment writes into b; a copied pointer
    // would leave b unchanged.
    for (const char *&text : b)
        text = "";
    // Position i pairs UsedMessages[i] with the i-th string of a block. Reordering UsedMessages
    // without reordering every block's strings moves each text to another message number.
    for (int i = 0; i < UsedCount; ++i)
        b[std::size_t(UsedMessages[i])] = used[std::size_t(i)];
    return b;
}

// clang-format off
constexpr std::array<Block, UpgraderBlockCount> Blocks = {
// 1 English
MakeBlock({"Application update wizard", "Downloading files...", "Upgrade completed!", "Current file", "All files",
    "Downloading file from", "File size: %.1f Kb", "Transfer rate: %.1f Kb/s", "Estimated time left: %d:%.2d:%.2d",
    "Downloading %d of %d",
    "The update of %s has been successfully completed.\n\nPress the OK button to restart program.",
    "&OK", "&Cancel", "&Next >", "Error", "Preparing. . .", "You are using the latest version already.",
    "File which contains upgrade information was not found on developer's site.",
    "The update is not completed.\nWould you like to abort upgrading?",
    "File %s not found or inaccessible.\n\nTry to skip this file and continue upgrade?",
    "Connection with remote server lost.\n\nPlease restore connection and try to\nupgrade this software again later."}),
// 2 Russian
MakeBlock({"Мастер обновления приложения", "Загрузка файлов...", "Обновление завершено!", "Текущий файл", "Все файлы",
    "Загрузка файла с", "Размер файла: %.1f Кб", "Скорость передачи: %.1f Кб/с", "Осталось времени: %d:%.2d:%.2d",
    "Загрузка %d из %d",
    "Обновление %s успешно завершено.\n\nНажмите кнопку OK, чтобы перезапустить программу.",
    "&OK", "&Отмена", "&Далее >", "Ошибка", "Подготовка. . .", "Вы уже используете последнюю версию.",
    "Файл с информацией об обновлении не найден на сайте разработчика.",
    "Обновление не завершено.\nПрервать обновление?",
    "Файл %s не найден или недоступен.\n\nПропустить этот файл и продолжить обновление?",
    "Соединение с удалённым сервером потеряно.\n\nВосстановите соединение и попробуйте\nобновить программу позже."}),
// 3 German
MakeBlock({"Assistent zur Programmaktualisierung", "Dateien werden heruntergeladen...", "Aktualisierung abgeschlossen!",
    "Aktuelle Datei", "Alle Dateien", "Datei wird heruntergeladen von", "Dateigröße: %.1f KB",
    "Übertragungsrate: %.1f KB/s", "Verbleibende Zeit: %d:%.2d:%.2d", "Datei %d von %d wird heruntergeladen",
    "Die Aktualisierung von %s wurde erfolgreich abgeschlossen.\n\nKlicken Sie auf OK, um das Programm neu zu starten.",
    "&OK", "&Abbrechen", "&Weiter >", "Fehler", "Vorbereitung. . .", "Sie verwenden bereits die neueste Version.",
    "Die Datei mit den Aktualisierungsinformationen wurde auf der Website des Entwicklers nicht gefunden.",
    "Die Aktualisierung ist nicht abgeschlossen.\nMöchten Sie die Aktualisierung abbrechen?",
    "Die Datei %s wurde nicht gefunden oder ist nicht zugänglich.\n\nDiese Datei überspringen und die Aktualisierung fortsetzen?",
    "Die Verbindung zum Server wurde unterbrochen.\n\nBitte stellen Sie die Verbindung wieder her und versuchen Sie\ndie Aktualisierung später erneut."}),
// 4 French
MakeBlock({"Assistant de mise à jour de l'application", "Téléchargement des fichiers...", "Mise à jour terminée !",
    "Fichier en cours", "Tous les fichiers", "Téléchargement du fichier depuis", "Taille du fichier : %.1f Ko",
    "Débit : %.1f Ko/s", "Temps restant estimé : %d:%.2d:%.2d", "Téléchargement %d sur %d",
    "La mise à jour de %s s'est terminée avec succès.\n\nCliquez sur OK pour redémarrer le programme.",
    "&OK", "&Annuler", "&Suivant >", "Erreur", "Préparation. . .", "Vous utilisez déjà la dernière version.",
    "Le fichier contenant les informations de mise à jour est introuvable sur le site du développeur.",
    "La mise à jour n'est pas terminée.\nVoulez-vous interrompre la mise à jour ?",
    "Le fichier %s est introuvable ou inaccessible.\n\nIgnorer ce fichier et poursuivre la mise à jour ?",
    "La connexion avec le serveur distant a été perdue.\n\nVeuillez rétablir la connexion et réessayer\nde mettre à jour ce logiciel plus tard."}),
// 5 Spanish
MakeBlock({"Asistente de actualización de la aplicación", "Descargando archivos...", "¡Actualización completada!",
    "Archivo actual", "Todos los archivos", "Descargando archivo desde", "Tamaño del archivo: %.1f KB",
    "Velocidad de transferencia: %.1f KB/s", "Tiempo restante estimado: %d:%.2d:%.2d", "Descargando %d de %d",
    "La actualización de %s se ha completado correctamente.\n\nPulse el botón Aceptar para reiniciar el programa.",
    "&Aceptar", "&Cancelar", "&Siguiente >", "Error", "Preparando. . .", "Ya está usando la versión más reciente.",
    "No se encontró en el sitio del desarrollador el archivo con la información de actualización.",
    "La actualización no ha terminado.\n¿Desea cancelar la actualización?",
    "No se encontró el archivo %s o no es accesible.\n\n¿Omitir este archivo y continuar la actualización?",
    "Se perdió la conexión con el servidor remoto.\n\nRestablezca la conexión e intente\nactualizar este programa más tarde."}),
// 6 Portuguese
MakeBlock({"Assistente de atualização da aplicação", "A transferir ficheiros...", "Atualização concluída!",
    "Ficheiro atual", "Todos os ficheiros", "A transferir ficheiro de", "Tamanho do ficheiro: %.1f KB",
    "Taxa de transferência: %.1f KB/s", "Tempo restante estimado: %d:%.2d:%.2d", "A transferir %d de %d",
    "A atualização de %s foi concluída com sucesso.\n\nPrima o botão OK para reiniciar o programa.",
    "&OK", "&Cancelar", "&Seguinte >", "Erro", "A preparar. . .", "Já está a utilizar a versão mais recente.",
    "O ficheiro com as informações de atualização não foi encontrado no site do programador.",
    "A atualização não está concluída.\nPretende interromper a atualização?",
    "O ficheiro %s não foi encontrado ou está inacessível.\n\nIgnorar este ficheiro e continuar a atualização?",
    "A ligação ao servidor remoto perdeu-se.\n\nRestabeleça a ligação e tente\natualizar este programa mais tarde."}),
// 7 Brazilian Portuguese
MakeBlock({"Assistente de atualização do aplicativo", "Baixando arquivos...", "Atualização concluída!",
    "Arquivo atual", "Todos os arquivos", "Baixando arquivo de", "Tamanho do arquivo: %.1f KB",
    "Taxa de transferência: %.1f KB/s", "Tempo restante estimado: %d:%.2d:%.2d", "Baixando %d de %d",
    "A atualização de %s foi concluída com sucesso.\n\nClique no botão OK para reiniciar o programa.",
    "&OK", "&Cancelar", "&Avançar >", "Erro", "Preparando. . .", "Você já está usando a versão mais recente.",
    "O arquivo com as informações de atualização não foi encontrado no site do desenvolvedor.",
    "A atualização não foi concluída.\nDeseja cancelar a atualização?",
    "O arquivo %s não foi encontrado ou está inacessível.\n\nPular este arquivo e continuar a atualização?",
    "A conexão com o servidor remoto foi perdida.\n\nRestabeleça a conexão e tente\natualizar este programa mais tarde."}),
// 8 Italian
MakeBlock({"Procedura guidata di aggiornamento dell'applicazione", "Download dei file in corso...",
    "Aggiornamento completato!", "File corrente", "Tutti i file", "Download del file da",
    "Dimensione del file: %.1f KB", "Velocità di trasferimento: %.1f KB/s",
    "Tempo rimanente stimato: %d:%.2d:%.2d", "Download %d di %d",
    "L'aggiornamento di %s è stato completato correttamente.\n\nPremere il pulsante OK per riavviare il programma.",
    "&OK", "&Annulla", "&Avanti >", "Errore", "Preparazione. . .", "Si sta già utilizzando la versione più recente.",
    "Il file con le informazioni di aggiornamento non è stato trovato sul sito dello sviluppatore.",
    "L'aggiornamento non è completato.\nInterrompere l'aggiornamento?",
    "Il file %s non è stato trovato o non è accessibile.\n\nSaltare questo file e proseguire l'aggiornamento?",
    "La connessione con il server remoto è stata persa.\n\nRipristinare la connessione e riprovare\nad aggiornare il programma più tardi."}),
// 9 Dutch
MakeBlock({"Wizard voor het bijwerken van de toepassing", "Bestanden downloaden...", "Bijwerken voltooid!",
    "Huidig bestand", "Alle bestanden", "Bestand downloaden van", "Bestandsgrootte: %.1f KB",
    "Overdrachtssnelheid: %.1f KB/s", "Geschatte resterende tijd: %d:%.2d:%.2d", "Bestand %d van %d downloaden",
    "Het bijwerken van %s is voltooid.\n\nKlik op OK om het programma opnieuw te starten.",
    "&OK", "&Annuleren", "&Volgende >", "Fout", "Voorbereiden. . .", "U gebruikt al de nieuwste versie.",
    "Het bestand met de update-informatie is niet gevonden op de site van de ontwikkelaar.",
    "Het bijwerken is niet voltooid.\nWilt u het bijwerken afbreken?",
    "Bestand %s is niet gevonden of niet toegankelijk.\n\nDit bestand overslaan en doorgaan met bijwerken?",
    "De verbinding met de server is verbroken.\n\nHerstel de verbinding en probeer\ndit programma later opnieuw bij te werken."}),
// 10 Danish
MakeBlock({"Guide til opdatering af programmet", "Henter filer...", "Opdateringen er fuldført!", "Aktuel fil",
    "Alle filer", "Henter fil fra", "Filstørrelse: %.1f KB", "Overførselshastighed: %.1f KB/s",
    "Anslået resterende tid: %d:%.2d:%.2d", "Henter %d af %d",
    "Opdateringen af %s er fuldført.\n\nKlik på OK for at genstarte programmet.",
    "&OK", "&Annuller", "&Næste >", "Fejl", "Forbereder. . .", "Du bruger allerede den nyeste version.",
    "Filen med opdateringsoplysninger blev ikke fundet på udviklerens websted.",
    "Opdateringen er ikke fuldført.\nVil du afbryde opdateringen?",
    "Filen %s blev ikke fundet eller er utilgængelig.\n\nSpring denne fil over og fortsæt opdateringen?",
    "Forbindelsen til serveren blev afbrudt.\n\nGenopret forbindelsen, og prøv\nat opdatere programmet igen senere."}),
// 11 Swedish
MakeBlock({"Guide för uppdatering av programmet", "Hämtar filer...", "Uppdateringen är klar!", "Aktuell fil",
    "Alla filer", "Hämtar fil från", "Filstorlek: %.1f kB", "Överföringshastighet: %.1f kB/s",
    "Beräknad återstående tid: %d:%.2d:%.2d", "Hämtar %d av %d",
    "Uppdateringen av %s har slutförts.\n\nKlicka på OK för att starta om programmet.",
    "&OK", "&Avbryt", "&Nästa >", "Fel", "Förbereder. . .", "Du använder redan den senaste versionen.",
    "Filen med uppdateringsinformation hittades inte på utvecklarens webbplats.",
    "Uppdateringen är inte klar.\nVill du avbryta uppdateringen?",
    "Filen %s hittades inte eller är inte tillgänglig.\n\nHoppa över filen och fortsätta uppdateringen?",
    "Anslutningen till servern bröts.\n\nÅterställ anslutningen och försök\nuppdatera programmet igen senare."}),
// 12 Finnish
MakeBlock({"Sovelluksen ohjattu päivitys", "Ladataan tiedostoja...", "Päivitys valmis!", "Nykyinen tiedosto",
    "Kaikki tiedostot", "Ladataan tiedostoa osoitteesta", "Tiedoston koko: %.1f kt", "Siirtonopeus: %.1f kt/s",
    "Arvioitu jäljellä oleva aika: %d:%.2d:%.2d", "Ladataan %d/%d",
    "Sovelluksen %s päivitys on valmis.\n\nKäynnistä ohjelma uudelleen napsauttamalla OK.",
    "&OK", "&Peruuta", "&Seuraava >", "Virhe", "Valmistellaan. . .", "Käytät jo uusinta versiota.",
    "Päivitystiedot sisältävää tiedostoa ei löytynyt kehittäjän sivustolta.",
    "Päivitys on kesken.\nHaluatko keskeyttää päivityksen?",
    "Tiedostoa %s ei löytynyt tai siihen ei päästä.\n\nOhitetaanko tämä tiedosto ja jatketaan päivitystä?",
    "Yhteys palvelimeen katkesi.\n\nPalauta yhteys ja yritä\npäivittää ohjelma myöhemmin uudelleen."}),
// 13 Estonian
MakeBlock({"Rakenduse uuendamise viisard", "Failide allalaadimine...", "Uuendamine on lõpetatud!", "Praegune fail",
    "Kõik failid", "Faili allalaadimine aadressilt", "Faili suurus: %.1f KB", "Edastuskiirus: %.1f KB/s",
    "Hinnanguline järelejäänud aeg: %d:%.2d:%.2d", "Allalaadimine %d/%d",
    "Programmi %s uuendamine on edukalt lõpetatud.\n\nProgrammi taaskäivitamiseks vajutage nuppu OK.",
    "&OK", "&Loobu", "&Edasi >", "Viga", "Ettevalmistamine. . .", "Kasutate juba uusimat versiooni.",
    "Uuendamise teabega faili ei leitud arendaja veebisaidilt.",
    "Uuendamine ei ole lõpetatud.\nKas soovite uuendamise katkestada?",
    "Faili %s ei leitud või see pole kättesaadav.\n\nKas jätta see fail vahele ja jätkata uuendamist?",
    "Ühendus serveriga katkes.\n\nTaastage ühendus ja proovige\nseda tarkvara hiljem uuesti uuendada."}),
// 14 Ukrainian
MakeBlock({"Майстер оновлення програми", "Завантаження файлів...", "Оновлення завершено!", "Поточний файл",
    "Усі файли", "Завантаження файлу з", "Розмір файлу: %.1f КБ", "Швидкість передачі: %.1f КБ/с",
    "Залишилося часу: %d:%.2d:%.2d", "Завантаження %d з %d",
    "Оновлення %s успішно завершено.\n\nНатисніть кнопку OK, щоб перезапустити програму.",
    "&OK", "&Скасувати", "&Далі >", "Помилка", "Підготовка. . .", "Ви вже використовуєте останню версію.",
    "Файл з інформацією про оновлення не знайдено на сайті розробника.",
    "Оновлення не завершено.\nПерервати оновлення?",
    "Файл %s не знайдено або він недоступний.\n\nПропустити цей файл і продовжити оновлення?",
    "З'єднання з віддаленим сервером втрачено.\n\nВідновіть з'єднання та спробуйте\nоновити програму пізніше."}),
// 15 Polish
MakeBlock({"Kreator aktualizacji aplikacji", "Pobieranie plików...", "Aktualizacja zakończona!", "Bieżący plik",
    "Wszystkie pliki", "Pobieranie pliku z", "Rozmiar pliku: %.1f KB", "Szybkość transferu: %.1f KB/s",
    "Szacowany pozostały czas: %d:%.2d:%.2d", "Pobieranie %d z %d",
    "Aktualizacja %s zakończyła się pomyślnie.\n\nNaciśnij przycisk OK, aby ponownie uruchomić program.",
    "&OK", "&Anuluj", "&Dalej >", "Błąd", "Przygotowywanie. . .", "Używasz już najnowszej wersji.",
    "Na stronie producenta nie znaleziono pliku z informacjami o aktualizacji.",
    "Aktualizacja nie została zakończona.\nCzy chcesz przerwać aktualizację?",
    "Nie znaleziono pliku %s lub jest on niedostępny.\n\nPominąć ten plik i kontynuować aktualizację?",
    "Utracono połączenie z serwerem.\n\nPrzywróć połączenie i spróbuj\nzaktualizować program później."}),
// 16 Czech
MakeBlock({"Průvodce aktualizací aplikace", "Stahování souborů...", "Aktualizace dokončena!", "Aktuální soubor",
    "Všechny soubory", "Stahování souboru z", "Velikost souboru: %.1f kB", "Přenosová rychlost: %.1f kB/s",
    "Odhadovaný zbývající čas: %d:%.2d:%.2d", "Stahování %d z %d",
    "Aktualizace %s byla úspěšně dokončena.\n\nStisknutím tlačítka OK program restartujete.",
    "&OK", "&Storno", "&Další >", "Chyba", "Příprava. . .", "Již používáte nejnovější verzi.",
    "Soubor s informacemi o aktualizaci nebyl na webu vývojáře nalezen.",
    "Aktualizace není dokončena.\nChcete aktualizaci přerušit?",
    "Soubor %s nebyl nalezen nebo není přístupný.\n\nPřeskočit tento soubor a pokračovat v aktualizaci?",
    "Spojení se vzdáleným serverem bylo ztraceno.\n\nObnovte prosím spojení a zkuste\nprogram aktualizovat později."}),
// 17 Hungarian
MakeBlock({"Alkalmazásfrissítő varázsló", "Fájlok letöltése...", "A frissítés befejeződött!", "Aktuális fájl",
    "Összes fájl", "Fájl letöltése innen:", "Fájlméret: %.1f KB", "Átviteli sebesség: %.1f KB/s",
    "Becsült hátralévő idő: %d:%.2d:%.2d", "Letöltés: %d / %d",
    "A(z) %s frissítése sikeresen befejeződött.\n\nA program újraindításához kattintson az OK gombra.",
    "&OK", "&Mégse", "&Tovább >", "Hiba", "Előkészítés. . .", "Már a legújabb verziót használja.",
    "A frissítési információkat tartalmazó fájl nem található a fejlesztő webhelyén.",
    "A frissítés nem fejeződött be.\nMeg szeretné szakítani a frissítést?",
    "A(z) %s fájl nem található vagy nem érhető el.\n\nKihagyja ezt a fájlt, és folytatja a frissítést?",
    "Megszakadt a kapcsolat a távoli kiszolgálóval.\n\nÁllítsa helyre a kapcsolatot, és próbálja\nkésőbb újra frissíteni a programot."}),
// 18 Romanian
MakeBlock({"Asistent de actualizare a aplicației", "Se descarcă fișierele...", "Actualizare finalizată!",
    "Fișierul curent", "Toate fișierele", "Se descarcă fișierul de la", "Dimensiune fișier: %.1f KB",
    "Viteză de transfer: %.1f KB/s", "Timp rămas estimat: %d:%.2d:%.2d", "Se descarcă %d din %d",
    "Actualizarea %s s-a încheiat cu succes.\n\nApăsați butonul OK pentru a reporni programul.",
    "&OK", "&Anulare", "Î&nainte >", "Eroare", "Se pregătește. . .", "Utilizați deja cea mai recentă versiune.",
    "Fișierul cu informațiile de actualizare nu a fost găsit pe site-ul dezvoltatorului.",
    "Actualizarea nu s-a încheiat.\nDoriți să întrerupeți actualizarea?",
    "Fișierul %s nu a fost găsit sau nu este accesibil.\n\nOmiteți acest fișier și continuați actualizarea?",
    "Conexiunea cu serverul la distanță s-a pierdut.\n\nRestabiliți conexiunea și încercați\nsă actualizați programul mai târziu."}),
// 19 Catalan
MakeBlock({"Assistent d'actualització de l'aplicació", "S'estan baixant els fitxers...", "Actualització completada!",
    "Fitxer actual", "Tots els fitxers", "S'està baixant el fitxer de", "Mida del fitxer: %.1f KB",
    "Velocitat de transferència: %.1f KB/s", "Temps restant estimat: %d:%.2d:%.2d", "S'està baixant %d de %d",
    "L'actualització de %s s'ha completat correctament.\n\nPremeu el botó D'acord per reiniciar el programa.",
    "&D'acord", "&Cancel·la", "&Següent >", "Error", "S'està preparant. . .", "Ja feu servir la versió més recent.",
    "No s'ha trobat al lloc del desenvolupador el fitxer amb la informació d'actualització.",
    "L'actualització no s'ha completat.\nVoleu interrompre l'actualització?",
    "No s'ha trobat el fitxer %s o no és accessible.\n\nVoleu ometre aquest fitxer i continuar l'actualització?",
    "S'ha perdut la connexió amb el servidor remot.\n\nRestabliu la connexió i torneu a provar\nd'actualitzar aquest programa més tard."}),
// 20 Basque
MakeBlock({"Aplikazioa eguneratzeko morroia", "Fitxategiak deskargatzen...", "Eguneratzea osatu da!",
    "Uneko fitxategia", "Fitxategi guztiak", "Fitxategia deskargatzen hemendik:", "Fitxategiaren tamaina: %.1f KB",
    "Transferentzia-abiadura: %.1f KB/s", "Geratzen den denbora (gutxi gorabehera): %d:%.2d:%.2d",
    "Deskargatzen: %d / %d",
    "%s eguneratzea behar bezala osatu da.\n\nSakatu Ados botoia programa berrabiarazteko.",
    "&Ados", "&Utzi", "&Hurrengoa >", "Errorea", "Prestatzen. . .", "Dagoeneko azken bertsioa erabiltzen ari zara.",
    "Ez da aurkitu eguneratze-informazioa duen fitxategia garatzailearen webgunean.",
    "Eguneratzea ez da osatu.\nEguneratzea bertan behera utzi nahi duzu?",
    "Ez da aurkitu %s fitxategia edo ezin da atzitu.\n\nFitxategi hau saltatu eta eguneratzearekin jarraitu?",
    "Urruneko zerbitzariarekiko konexioa galdu da.\n\nBerreskuratu konexioa eta saiatu\nprograma hau geroago berriro eguneratzen."}),
// 21 Afrikaans
MakeBlock({"Toepassing-opdateringsassistent", "Laai lêers af...", "Opdatering voltooi!", "Huidige lêer",
    "Alle lêers", "Laai lêer af vanaf", "Lêergrootte: %.1f KB", "Oordragspoed: %.1f KB/s",
    "Geskatte oorblywende tyd: %d:%.2d:%.2d", "Laai %d van %d af",
    "Die opdatering van %s is suksesvol voltooi.\n\nDruk die OK-knoppie om die program te herbegin.",
    "&OK", "&Kanselleer", "&Volgende >", "Fout", "Berei voor. . .", "Jy gebruik reeds die nuutste weergawe.",
    "Die lêer met die opdateringsinligting is nie op die ontwikkelaar se webwerf gevind nie.",
    "Die opdatering is nie voltooi nie.\nWil jy die opdatering staak?",
    "Lêer %s is nie gevind nie of is ontoeganklik.\n\nSlaan hierdie lêer oor en gaan voort met die opdatering?",
    "Die verbinding met die bediener is verbreek.\n\nHerstel asseblief die verbinding en probeer\nhierdie program later weer opdateer."}),
// 22 Chinese (traditional)
MakeBlock({"應用程式更新精靈", "正在下載檔案...", "更新完成！", "目前檔案", "所有檔案", "正在下載檔案，來源：",
    "檔案大小：%.1f KB", "傳輸速率：%.1f KB/s", "預估剩餘時間：%d:%.2d:%.2d", "正在下載第 %d 個，共 %d 個",
    "%s 已成功完成更新。\n\n請按「確定」按鈕重新啟動程式。",
    "確定(&O)", "取消(&C)", "下一步(&N) >", "錯誤", "準備中. . .", "您使用的已經是最新版本。",
    "在開發者網站上找不到包含更新資訊的檔案。",
    "更新尚未完成。\n是否要中止更新？",
    "找不到檔案 %s 或無法存取。\n\n是否略過此檔案並繼續更新？",
    "與遠端伺服器的連線已中斷。\n\n請恢復連線，並稍後\n再嘗試更新此軟體。"}),
// 23 Chinese (simplified)
MakeBlock({"应用程序更新向导", "正在下载文件...", "更新完成！", "当前文件", "所有文件", "正在下载文件，来源：",
    "文件大小：%.1f KB", "传输速率：%.1f KB/s", "预计剩余时间：%d:%.2d:%.2d", "正在下载第 %d 个，共 %d 个",
    "%s 已成功完成更新。\n\n请按“确定”按钮重新启动程序。",
    "确定(&O)", "取消(&C)", "下一步(&N) >", "错误", "准备中. . .", "您使用的已经是最新版本。",
    "在开发者网站上找不到包含更新信息的文件。",
    "更新尚未完成。\n是否要中止更新？",
    "找不到文件 %s 或无法访问。\n\n是否跳过此文件并继续更新？",
    "与远程服务器的连接已断开。\n\n请恢复连接，并稍后\n再尝试更新此软件。"}),
// 24 Indonesian
MakeBlock({"Wisaya pembaruan aplikasi", "Mengunduh berkas...", "Pembaruan selesai!", "Berkas saat ini",
    "Semua berkas", "Mengunduh berkas dari", "Ukuran berkas: %.1f KB", "Kecepatan transfer: %.1f KB/s",
    "Perkiraan sisa waktu: %d:%.2d:%.2d", "Mengunduh %d dari %d",
    "Pembaruan %s telah berhasil diselesaikan.\n\nTekan tombol OK untuk memulai ulang program.",
    "&OK", "&Batal", "&Berikutnya >", "Kesalahan", "Mempersiapkan. . .", "Anda sudah menggunakan versi terbaru.",
    "Berkas berisi informasi pembaruan tidak ditemukan di situs pengembang.",
    "Pembaruan belum selesai.\nApakah Anda ingin membatalkan pembaruan?",
    "Berkas %s tidak ditemukan atau tidak dapat diakses.\n\nLewati berkas ini dan lanjutkan pembaruan?",
    "Koneksi dengan server jarak jauh terputus.\n\nPulihkan koneksi dan coba\nperbarui perangkat lunak ini lagi nanti."}),
// 25 Malay
MakeBlock({"Wizard kemas kini aplikasi", "Memuat turun fail...", "Kemas kini selesai!", "Fail semasa",
    "Semua fail", "Memuat turun fail dari", "Saiz fail: %.1f KB", "Kadar pemindahan: %.1f KB/s",
    "Anggaran masa yang tinggal: %d:%.2d:%.2d", "Memuat turun %d daripada %d",
    "Kemas kini %s telah berjaya diselesaikan.\n\nTekan butang OK untuk memulakan semula program.",
    "&OK", "&Batal", "&Seterusnya >", "Ralat", "Menyediakan. . .", "Anda sudah menggunakan versi terkini.",
    "Fail yang mengandungi maklumat kemas kini tidak ditemui di laman pembangun.",
    "Kemas kini belum selesai.\nAdakah anda mahu membatalkan kemas kini?",
    "Fail %s tidak ditemui atau tidak boleh dicapai.\n\nLangkau fail ini dan teruskan kemas kini?",
    "Sambungan dengan pelayan jauh terputus.\n\nSila pulihkan sambungan dan cuba\nkemas kini perisian ini sekali lagi kemudian."}),
// 26 Icelandic
MakeBlock({"Uppfærsluálfur forritsins", "Sæki skrár...", "Uppfærslu lokið!", "Núverandi skrá", "Allar skrár",
    "Sæki skrá frá", "Skráarstærð: %.1f KB", "Flutningshraði: %.1f KB/s", "Áætlaður tími eftir: %d:%.2d:%.2d",
    "Sæki %d af %d",
    "Uppfærslu á %s er lokið.\n\nSmelltu á hnappinn Í lagi til að endurræsa forritið.",
    "&Í lagi", "&Hætta við", "Á&fram >", "Villa", "Undirbý. . .", "Þú ert nú þegar með nýjustu útgáfuna.",
    "Skráin með upplýsingum um uppfærsluna fannst ekki á vefsvæði framleiðandans.",
    "Uppfærslunni er ekki lokið.\nViltu hætta við uppfærsluna?",
    "Skráin %s fannst ekki eða er óaðgengileg.\n\nSleppa þessari skrá og halda uppfærslunni áfram?",
    "Tengingin við netþjóninn rofnaði.\n\nKomdu tengingunni aftur á og reyndu\nað uppfæra forritið aftur síðar."}),
// 27 Turkish
MakeBlock({"Uygulama güncelleme sihirbazı", "Dosyalar indiriliyor...", "Güncelleme tamamlandı!", "Geçerli dosya",
    "Tüm dosyalar", "Dosyanın indirildiği yer", "Dosya boyutu: %.1f KB", "Aktarım hızı: %.1f KB/s",
    "Tahmini kalan süre: %d:%.2d:%.2d", "İndiriliyor: %d / %d",
    "%s güncellemesi başarıyla tamamlandı.\n\nProgramı yeniden başlatmak için Tamam düğmesine basın.",
    "&Tamam", "İ&ptal", "İ&leri >", "Hata", "Hazırlanıyor. . .", "Zaten en son sürümü kullanıyorsunuz.",
    "Güncelleme bilgilerini içeren dosya geliştiricinin sitesinde bulunamadı.",
    "Güncelleme tamamlanmadı.\nGüncellemeyi iptal etmek istiyor musunuz?",
    "%s dosyası bulunamadı veya erişilemiyor.\n\nBu dosya atlanıp güncellemeye devam edilsin mi?",
    "Uzak sunucuyla bağlantı kesildi.\n\nLütfen bağlantıyı yeniden kurun ve\nbu yazılımı daha sonra tekrar güncellemeyi deneyin."}),
};
// clang-format on

int &CurrentLanguage()
{
    // Zero means no language has been picked yet; UpgraderLanguage replaces it with the locale's
    // language on first use.
    static int language = 0; // 0: not chosen yet
    // Returned by reference, so UpgraderLanguage, SetUpgraderLanguage and UpgraderMessage all read
    // and write this one value.
    return language;
}

} // namespace

// Turns a message id into its text by reading the id as an offset from English message 0, with 50
// ids per language: block = offset / 50, slot = offset % 50. For example, an offset of 77 is block
// 1 (the second block, Russian) and slot 27, the abort question. Ids below English message 0,
// blocks past the table and slots from UpgraderMessageCount up to 49 all give an empty string.
QString UpgraderString(int id)
{
    // English message 0 itself gives offset 0, so it decodes to block 0, slot 0, the English
    // wizard caption.
    const int offset = id - UpgraderMessageId(UpgraderLang::English, 0);
    // Checked before dividing, because C++ integer division truncates toward zero. An offset of
    // -30 would otherwise give block 0 and slot -30, and the slot test below would not catch it.
    if (offset < 0)
        return {};
    // Fifty ids per language, whatever UpgraderMessageCount is, so one block's ids stay clear of
    // the next as long as a block has at most 50 messages.
    const int block = offset / 50;
    const int n = offset % 50;
    // Both bounds keep the index inside Blocks. A slot of UpgraderMessageCount or more lies in the
    // unused gap before the next block's ids, and a block of UpgraderBlockCount or more lies past
    // the last language.
    if (block >= UpgraderBlockCount || n >= UpgraderMessageCount)
        return {};
    // Block indexes count from zero in table order, so block 0 is the one marked 1 English. The
    // literals are decoded as UTF-8 on every call, so their bytes must be UTF-8. An "&" in a label
    // marks Qt's keyboard mnemonic letter; the Chinese labels carry it in parentheses, as in
    // "(&O)".
    return QString::fromUtf8(Blocks[std::size_t(block)][std::size_t(n)]);
}

// Maps a locale to the language number of a block, by its language alone, except for Portuguese
// and Chinese, which each have two blocks. Any language without a block gets English, and so do
// QLocale::C and QLocale::AnyLanguage.
int UpgraderLanguageFor(const QLocale &locale)
{
    using namespace UpgraderLang;
    switch (locale.language()) {
    case QLocale::Russian:
        return Russian;
    case QLocale::German:
        return German;
    case QLocale::French:
        return French;
    case QLocale::Spanish:
        return Spanish;
    case QLocale::Portuguese:
        // Only Brazil's territory picks the Brazilian block; pt_PT, pt_AO and any other Portuguese
        // locale get the Portuguese one.
        return locale.territory() == QLocale::Brazil ? Brazilian : Portuguese;
    case QLocale::Italian:
        return Italian;
    case QLocale::Dutch:
        return Dutch;
    case QLocale::Danish:
        return Danish;
    case QLocale::Swedish:
        return Swedish;
    case QLocale::Finnish:
        return Finnish;
    case QLocale::Estonian:
        return Estonian;
    case QLocale::Ukrainian:
        return Ukrainian;
    case QLocale::Polish:
        return Polish;
    case QLocale::Czech:
        return Czech;
    case QLocale::Hungarian:
        return Hungarian;
    case QLocale::Romanian:
        return Romanian;
    case QLocale::Catalan:
        return Catalan;
    case QLocale::Basque:
        return Basque;
    case QLocale::Afrikaans:
        return Afrikaans;
    case QLocale::Chinese:
        // Simplified when the script is simplified Han or the territory is China or Singapore. So
        // zh_CN and zh_SG give simplified, and zh_TW and zh_HK give traditional. A traditional
        // script with territory China still gives simplified, because the territory test alone is
        // enough.
        return locale.script() == QLocale::SimplifiedHanScript || locale.territory() == QLocale::China ||
                       locale.territory() == QLocale::Singapore
                   ? ChineseSimplified
                   : ChineseTraditional;
    case QLocale::Indonesian:
        return Indonesian;
    case QLocale::Malay:
        return Malay;
    case QLocale::Icelandic:
        return Icelandic;
    case QLocale::Turkish:
        return Turkish;
    default:
        return English; // also Norwegian and Slovak, which have no block
    }
}

// Returns the chosen language, deciding it on the first call from QLocale::system(). A later
// change of the system locale is not noticed until SetUpgraderLanguage(0) clears the choice.
int UpgraderLanguage()
{
    // Zero doubles as "not chosen", so the locale is looked up again whenever the stored value is
    // 0, whether it was never set or was set to 0.
    if (CurrentLanguage() == 0)
        CurrentLanguage() = UpgraderLanguageFor(QLocale::system());
    // Returns the stored number unchanged, even one that SetUpgraderLanguage put outside the
    // table; UpgraderMessage is where the range is enforced.
    return CurrentLanguage();
}

// Overrides the locale's choice for every later UpgraderMessage call.
void SetUpgraderLanguage(int language)
{
    // Stored without a check. A value of 0 makes the next UpgraderLanguage call detect the locale
    // again. A number outside the table is kept as it is, and UpgraderMessage falls back to
    // English for it.
    CurrentLanguage() = language;
}

// Text of message n (0 to 30 are in use) in the current language. For example, with Russian
// chosen, n = 17 returns the Russian Cancel label, while n = 11 returns an empty string because
// that slot is unused. Callers fill in the printf-style conversions (%s, %d, %.1f) themselves, and
// each translation keeps English's conversions in the same order.
QString UpgraderMessage(int n)
{
    // Calling UpgraderLanguage, instead of reading the stored value, is what triggers the locale
    // lookup when the first message is asked for.
    int language = UpgraderLanguage();
    // A stored language below English or above UpgraderBlockCount is replaced by English before
    // the id is built. So an out-of-range value set through SetUpgraderLanguage still yields
    // English text, not an empty string.
    if (language < UpgraderLang::English || language > UpgraderBlockCount)
        language = UpgraderLang::English;
    // The id goes through UpgraderMessageId and back through UpgraderString, so both must agree on
    // the layout UpgraderString decodes: English message 0 as the base and 50 ids per language.
    return UpgraderString(UpgraderMessageId(language, n));
}
